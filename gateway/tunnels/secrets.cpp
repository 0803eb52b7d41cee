#include "tunnels/secrets.h"

#include <random>

namespace gateway {

namespace {

std::string hex8(uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kHex[value & 15];
  return out;
}

}  // namespace

uint32_t randomWord() {
  static std::random_device source;  // the system's non-deterministic source
  return source();
}

std::string newSecretId() {
  std::string id;
  id.reserve(32);
  for (int i = 0; i < 4; ++i) id += hex8(randomWord());
  return id;
}

bool tokenAccepted(std::string_view candidate, const std::vector<std::string>& accepted) {
  unsigned found = 0;
  for (const std::string& token : accepted) {
    // Every byte of the candidate is compared, so a near miss takes as long as a far one.
    unsigned diff = candidate.size() == token.size() ? 0u : 1u;
    for (size_t i = 0; i < candidate.size(); ++i) {
      const char other = i < token.size() ? token[i] : '\0';
      diff |= static_cast<unsigned char>(candidate[i] ^ other);
    }
    found |= static_cast<unsigned>(diff == 0);
  }
  return found != 0 && !candidate.empty();
}

}  // namespace gateway
