#include "cluster/name_value.h"

#include <vector>

#include "core/secrets.h"
#include "tunnels/names.h"

namespace gateway {

namespace {

constexpr char kKeptWord[] = "kept";
constexpr char kForWord[] = "for";
constexpr size_t kInstanceDigits = 16;
constexpr size_t kMostSerialDigits = 20;  // a uint64_t
constexpr size_t kDigestDigits = 64;      // a hex HMAC-SHA256

// The words between single spaces; nothing when any is empty (a blank at either end, or two).
std::optional<std::vector<std::string_view>> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end == start) return std::nullopt;
    words.push_back(text.substr(start, end - start));
    if (end == text.size()) return words;
    start = end + 1;
  }
}

bool isLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isSerial(std::string_view text) {
  if (text.empty() || text.size() > kMostSerialDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isNodeName(std::string_view text) {
  if (!isDnsLabel(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;  // nodes write their names in lower case
  }
  return true;
}

}  // namespace

std::string newNodeInstance() { return newSecretId().substr(0, kInstanceDigits); }

std::string composeHeldName(const std::string& node, const std::string& instance,
                            uint64_t serial, const std::string& tokenDigest) {
  std::string value = node + " " + instance + " " + std::to_string(serial);
  if (!tokenDigest.empty()) value += std::string(" ") + kForWord + " " + tokenDigest;
  return value;
}

std::string composeKeptName(const std::string& node, const std::string& instance,
                            const std::string& tokenDigest, uint64_t serial) {
  return node + " " + instance + " " + kKeptWord + " " + tokenDigest + " " +
         std::to_string(serial);
}

std::optional<NameValue> parseNameValue(std::string_view value) {
  const std::optional<std::vector<std::string_view>> words = wordsOf(value);
  if (!words || !isNodeName(words->front())) return std::nullopt;
  NameValue parsed;
  parsed.node = std::string(words->front());
  std::vector<std::string_view> rest(words->begin() + 1, words->end());
  // An older node's values have no instance; the instance is the only word of 16 hex digits
  // that can stand second.
  if (!rest.empty() && isLowerHex(rest.front(), kInstanceDigits)) {
    parsed.instance = std::string(rest.front());
    rest.erase(rest.begin());
  }
  if (rest.size() == 1 && isSerial(rest[0])) return parsed;
  // Held for a token: only a process with an instance writes that.
  if (!parsed.instance.empty() && rest.size() == 3 && isSerial(rest[0]) && rest[1] == kForWord &&
      isLowerHex(rest[2], kDigestDigits)) {
    parsed.tokenDigest = std::string(rest[2]);
    return parsed;
  }
  if (rest.size() == 3 && rest[0] == kKeptWord && isLowerHex(rest[1], kDigestDigits) &&
      isSerial(rest[2])) {
    parsed.kept = true;
    parsed.tokenDigest = std::string(rest[1]);
    return parsed;
  }
  return std::nullopt;
}

}  // namespace gateway
