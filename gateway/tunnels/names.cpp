/*
 * Makes and checks names under one label rule: normalizedDomain puts each dot-separated part
 * through isDnsLabel and lowers the case once all have passed. Nothing here checks that a
 * generated name is unused.
 */
#include "tunnels/names.h"

#include <array>
#include <cstdint>

#include "common/ascii.h"
#include "core/secrets.h"

namespace gateway {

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

}  // namespace

std::string readableSubdomain() {
  const uint32_t r = randomWord();
  // With 32 words in each list, the picks use bits 0 to 4 and 8 to 12 of one draw, which do not
  // overlap: 0x321 gives index 1, "bold", and index 3, "cedar".
  return std::string(kAdjectives[r % kAdjectives.size()]) + "-" +
         std::string(kNouns[(r >> 8) % kNouns.size()]) + "-" + newSecretId().substr(0, 4);
}

bool isDnsLabel(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> normalizedDomain(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // Checked after the dot is dropped, so "." is refused as empty and the 253 excludes a trailing
  // dot.
  if (domain.empty() || domain.size() > 253) return std::nullopt;
  for (size_t start = 0;;) {
    const size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Empty labels fail here: in "a..b" the second pass starts at 2 and finds its dot there.
    if (!isDnsLabel(label)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return asciiLower(domain);
}

}  // namespace gateway
