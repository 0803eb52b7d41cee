/*
 * Makes random identifiers and checks or normalizes the short texts that names and tokens consist
 * of. Both generators draw 32-bit numbers from one random device, created on first use, and print
 * them through the same hex helper; the other functions depend on their arguments alone.
 */
#include "ids.h"

#include <array>
#include <cstdint>
#include <random>

namespace {

constexpr std::array<std::string_view, 32> kAdjectives = {
    "amber", "bold",  "brave", "bright", "calm",  "clever", "cosy",  "crisp",
    "eager", "fair",  "fancy", "gentle", "glad",  "golden", "happy", "jolly",
    "keen",  "kind",  "lively", "lucky", "merry", "misty",  "noble", "quick",
    "quiet", "rapid", "shiny", "silent", "snowy", "sunny",  "swift", "witty"};
constexpr std::array<std::string_view, 32> kNouns = {
    "badger", "beaver", "bison",  "cedar",  "comet", "crane", "dolphin", "falcon",
    "fern",   "finch",  "fox",    "gecko",  "heron", "koala", "lark",    "lynx",
    "maple",  "meadow", "otter",  "owl",    "panda", "pine",  "quokka",  "raven",
    "river",  "robin",  "salmon", "spruce", "tiger", "willow", "wombat", "zebra"};

std::random_device& randomSource() {
  static std::random_device source;  // the system's non-deterministic source
  return source;
}

// Fills from the right and drops higher digits that do not fit: 0x12ab3 with 4 digits gives
// "2ab3".
std::string hexOf(uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kHex[value & 15];
  return out;
}

}  // namespace

std::string newSecretId() {
  std::string id;
  id.reserve(32);
  // Four draws of 32 bits give 128 random bits; zero padding keeps the id at 32 characters.
  for (int i = 0; i < 4; ++i) id += hexOf(randomSource()(), 8);
  return id;
}

std::string readableSubdomain() {
  // The two words use separate bits of `r`: 0x0105 picks adjective 5, "clever", and noun 1,
  // "beaver". Nothing here checks whether the name is already taken.
  const uint32_t r = randomSource()();
  const uint32_t suffix = randomSource()();
  return std::string(kAdjectives[r % kAdjectives.size()]) + "-" +
         std::string(kNouns[(r >> 8) % kNouns.size()]) + "-" + hexOf(suffix, 4);
}

bool isDnsLabel(std::string_view text) {
  // The empty check must come first, as front() and back() need a character.
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool tokenAccepted(std::string_view candidate, const std::vector<std::string>& accepted) {
  unsigned found = 0;
  for (const std::string& token : accepted) {
    // Every byte of the candidate is compared, so a near miss takes as long as a far one.
    unsigned diff = candidate.size() == token.size() ? 0u : 1u;
    // A candidate "ab" agrees with token "abc" in every byte compared, so only the length bit set
    // above tells them apart. The loop over the tokens also goes on after a match.
    for (size_t i = 0; i < candidate.size(); ++i) {
      const char other = i < token.size() ? token[i] : '\0';
      diff |= static_cast<unsigned char>(candidate[i] ^ other);
    }
    found |= static_cast<unsigned>(diff == 0);
  }
  // An empty candidate is refused even if the list holds an empty token.
  return found != 0 && !candidate.empty();
}
