#include "cluster/name_value.h"

#include <vector>

namespace gateway {

namespace {

constexpr char kKeptWord[] = "kept";
constexpr char kForWord[] = "for";

std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

std::string composeHeldName(const std::string& node, uint64_t serial,
                            const std::string& tokenDigest) {
  std::string value = node + " " + std::to_string(serial);
  if (!tokenDigest.empty()) value += std::string(" ") + kForWord + " " + tokenDigest;
  return value;
}

std::string composeKeptName(const std::string& node, const std::string& tokenDigest,
                            uint64_t serial) {
  return node + " " + kKeptWord + " " + tokenDigest + " " + std::to_string(serial);
}

std::optional<NameValue> parseNameValue(std::string_view value) {
  const std::vector<std::string_view> words = wordsOf(value);
  if (words.empty()) return std::nullopt;
  NameValue parsed;
  parsed.node = std::string(words[0]);
  parsed.kept = words.size() > 1 && words[1] == kKeptWord;
  if (parsed.kept && words.size() == 4) parsed.tokenDigest = std::string(words[2]);
  if (!parsed.kept && words.size() == 4 && words[2] == kForWord)
    parsed.tokenDigest = std::string(words[3]);
  return parsed;
}

}  // namespace gateway
