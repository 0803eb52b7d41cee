/*
 * Makes random ids and words, keyed digests and comparisons of secrets on top of OpenSSL. Secrets
 * are hashed to 32 bytes before they are compared, so the comparison has inputs of one size
 * whatever the texts' lengths. TokenDigests hashes its tokens once and looks candidates up by
 * digest, while tokenAccepted() hashes the whole list on each call.
 */
#include "core/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "common/log.h"

namespace gateway {

namespace {

// Fills `bytes` from OpenSSL's random source. It fails only when the system gives it no seed,
// and then nothing the gateway hands out would be unguessable: it stops rather than go on.
void randomBytes(unsigned char* bytes, size_t size) {
  // RAND_bytes reports success only as 1; its failures are 0 or -1, so a test for non-zero would
  // take -1 for success.
  if (RAND_bytes(bytes, static_cast<int>(size)) == 1) return;
  logLine("the system's random source failed: stopping");
  std::abort();
}

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

uint32_t randomWord() {
  unsigned char bytes[4];
  randomBytes(bytes, sizeof bytes);
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

std::string newSecretId() {
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  return hexOf(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xAB is negative and would index before the table; as
    // unsigned it gives 10 and 11, so "ab".
    const auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string keyedDigest(std::string_view secret, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  // SHA-256 sets size to 32, so the text is 64 digits long; the rest of the buffer is unused.
  return hexOf(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool sameSecret(std::string_view a, std::string_view b) {
  const Digest x = sha256(a), y = sha256(b);
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

TokenDigests::TokenDigests(const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens) {
    const Digest digest = sha256(token);
    // The digest is raw bytes and may contain zeros, so its length is passed explicitly. Duplicate
    // tokens collapse into one entry.
    digests_.emplace(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
}

bool TokenDigests::contains(std::string_view candidate) const {
  // Without this an empty entry in the token list would let an empty candidate match.
  if (candidate.empty()) return false;
  const Digest digest = sha256(candidate);
  return digests_.contains(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool tokenAccepted(std::string_view candidate, const std::vector<std::string>& accepted) {
  if (candidate.empty()) return false;
  // The candidate, up to a first line's length, is digested once however many tokens there are.
  const Digest mine = sha256(candidate);
  bool found = false;
  for (const std::string& token : accepted) {
    const Digest theirs = sha256(token);
    // The comparison stands before "|| found" so that it runs for every token; the other order
    // would skip it after a match and let the time show the match's place in the list.
    found = (CRYPTO_memcmp(mine.data(), theirs.data(), mine.size()) == 0) || found;
  }
  return found;
}

}  // namespace gateway
