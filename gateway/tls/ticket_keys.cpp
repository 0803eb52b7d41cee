/*
 * Seals and opens TLS session tickets through a callback that OpenSSL runs during handshakes,
 * using a current key and the one before it. Rotation has no timer: the callback itself replaces
 * keys that are due before it uses one. Both keys and their age can be written to a string and
 * taken over by another instance. One mutex guards the keys and their time across sealing,
 * opening, export and adoption.
 */
#include "tls/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace gateway {

namespace {

constexpr auto kKeyLife = std::chrono::hours(1);
// Two key lives: a key seals for one hour as the current one, then still opens for another as the
// previous one.
constexpr long kTicketSeconds = 2 * 60 * 60;

int ticketKeysIndex() {
  // The static local is initialised once even when threads race here, so storing and looking up
  // use the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool useMacKey(EVP_MAC_CTX* mac, const unsigned char* key, size_t size) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return EVP_MAC_init(mac, key, size, params) == 1;
}

}  // namespace

TicketKeys::TicketKeys()
    : current_(freshKey()), previous_(freshKey()), madeAt_(std::chrono::steady_clock::now()) {}

TicketKeys::Key TicketKeys::freshKey() {
  Key key;
  // RAND_bytes fails only without an entropy source, where no TLS would work at all; a ticket
  // sealed by a key of zeros is then refused like any other that does not open.
  if (RAND_bytes(key.name.data(), key.name.size()) != 1 ||
      RAND_bytes(key.cipher.data(), key.cipher.size()) != 1 ||
      RAND_bytes(key.mac.data(), key.mac.size()) != 1)
    key = Key{};
  return key;
}

namespace {

// Name, cipher key and MAC key make 80 bytes, so an export is 2 * 80 + 8 = 168 bytes.
constexpr size_t kKeyBytes = 16 + 32 + 32;
constexpr size_t kAgeBytes = 8;

}  // namespace

std::string TicketKeys::exported() {
  std::lock_guard<std::mutex> keysInUse(lock_);
  std::string out;
  for (const Key* key : {&current_, &previous_}) {
    out.append(reinterpret_cast<const char*>(key->name.data()), key->name.size());
    out.append(reinterpret_cast<const char*>(key->cipher.data()), key->cipher.size());
    out.append(reinterpret_cast<const char*>(key->mac.data()), key->mac.size());
  }
  // The age travels instead of madeAt_, because a steady_clock time point means nothing outside
  // the clock it was read from.
  const auto age = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - madeAt_)
          .count());
  // Most significant byte first: an age of 3700 seconds (0x0e74) ends in the bytes 0e 74.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((age >> shift) & 0xff));
  return out;
}

bool TicketKeys::adopt(std::string_view keys) {
  // With the exact length checked first, none of the copies below can run past the input.
  if (keys.size() != 2 * kKeyBytes + kAgeBytes) return false;
  uint64_t age = 0;
  for (size_t i = 2 * kKeyBytes; i < keys.size(); ++i)
    age = (age << 8) | static_cast<unsigned char>(keys[i]);
  // Keys older than two lives open nothing: the fresh ones this process made stay.
  if (age >= static_cast<uint64_t>(std::chrono::seconds(2 * kKeyLife).count())) return false;
  std::lock_guard<std::mutex> keysInUse(lock_);
  size_t at = 0;
  auto take = [&](auto& part) {
    std::memcpy(part.data(), keys.data() + at, part.size());
    at += part.size();
  };
  // Must follow the order in which exported() appends the keys and their parts.
  for (Key* key : {&current_, &previous_}) {
    take(key->name);
    take(key->cipher);
    take(key->mac);
  }
  // Keys taken over at 50 minutes old are thus due for rotation in 10 minutes, not in an hour.
  madeAt_ = std::chrono::steady_clock::now() - std::chrono::seconds(age);
  return true;
}

void TicketKeys::installOn(SSL_CTX* context) {
  // The callback is a static function, so it finds its object through this pointer.
  SSL_CTX_set_ex_data(context, ticketKeysIndex(), this);
  SSL_CTX_set_timeout(context, kTicketSeconds);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, &TicketKeys::sealOrOpen);
}

// The caller holds lock_. At 70 minutes the current key becomes the previous one; at three hours
// both are replaced.
void TicketKeys::rotateWhenDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now - madeAt_ < kKeyLife) return;
  // Past two lives, neither key may open a ticket any more.
  previous_ = now - madeAt_ < 2 * kKeyLife ? current_ : freshKey();
  current_ = freshKey();
  madeAt_ = now;
}

// OpenSSL's ticket callback: 1 sealed or opened, 2 opened by the key before (renew the ticket),
// 0 not ours (a full handshake follows), -1 failed.
int TicketKeys::sealOrOpen(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                           EVP_MAC_CTX* mac, int encrypt) {
  SSL_CTX* sessions = SSL_get_SSL_CTX(ssl);
  auto* self = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(sessions, ticketKeysIndex()));
  if (!self) return encrypt ? -1 : 0;
  std::lock_guard<std::mutex> keysInUse(self->lock_);
  self->rotateWhenDue();
  if (encrypt) {
    const Key& key = self->current_;
    // Each ticket gets its own IV, as CBC under a shared key requires.
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    // The name goes into the ticket unencrypted, and opening uses it to find the key again.
    std::memcpy(name, key.name.data(), key.name.size());
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher.data(), iv) != 1)
      return -1;
    return useMacKey(mac, key.mac.data(), key.mac.size()) ? 1 : -1;
  }
  for (const Key* key : {&self->current_, &self->previous_}) {
    if (std::memcmp(name, key->name.data(), key->name.size()) != 0) continue;
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher.data(), iv) != 1)
      return -1;
    if (!useMacKey(mac, key->mac.data(), key->mac.size())) return -1;
    // A ticket sealed at minute 50 and offered at minute 70 matches the previous key, since
    // rotation ran first, and so returns 2.
    return key == &self->current_ ? 1 : 2;
  }
  return 0;
}

}  // namespace gateway
