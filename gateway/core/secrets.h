// The gateway's secrets, all by OpenSSL's libcrypto: unguessable ids from its random source,
// keyed digests (HMAC-SHA256) of what nodes prove and store, and comparisons of secrets that take
// the same time however much of them matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace gateway {

// 32 lower-case hex digits (128 bits) from the random source.
std::string newSecretId();

// 32 bits from the random source.
uint32_t randomWord();

// Each byte as two lower-case hex digits.
std::string hexOf(std::string_view bytes);

// The hex HMAC-SHA256 of `message` under `secret`.
std::string keyedDigest(std::string_view secret, std::string_view message);

// Whether the two texts are the same; the time taken depends on neither their contents nor where
// they first differ, nor on the length of either (both are digested before they are compared).
bool sameSecret(std::string_view a, std::string_view b);

// Whether `candidate` is one of `accepted`, each compared as by sameSecret; never for an empty
// candidate.
bool tokenAccepted(std::string_view candidate, const std::vector<std::string>& accepted);

// Accepted tokens by their SHA-256 digests, each digested once: asking about a token digests it
// alone however many there are, so that a gateway with a long tokens file pays one digest per
// registration and a reload one per tunnel. What a question costs depends on the candidate's
// digest, never on how much of it matches a token, nor on the lengths of either.
class TokenDigests {
 public:
  TokenDigests() = default;
  explicit TokenDigests(const std::vector<std::string>& tokens);
  // Never for an empty candidate.
  bool contains(std::string_view candidate) const;

 private:
  std::unordered_set<std::string> digests_;
};

}  // namespace gateway
