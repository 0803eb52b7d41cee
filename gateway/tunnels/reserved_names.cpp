/*
 * Turns the text into a map from lower-case name to token, line by line, and stops at the first
 * bad line with no partial result. Words are views into the text, so it must outlive the parsing;
 * the map keeps its own copies.
 */
#include "tunnels/reserved_names.h"

#include <algorithm>
#include <vector>

#include "common/ascii.h"
#include "common/display_text.h"
#include "tunnels/names.h"

namespace gateway {

namespace {

// The carriage return keeps Windows line ends out of a line's last name.
constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kRandomName = "random";  // what a client asks for a generated name

// The words of a line up to its comment.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t start = line.find_first_not_of(kBlanks); start != std::string_view::npos;) {
    // Without a blank after the last word the search gives npos, which min() cuts to the line's
    // end.
    const size_t end = std::min(line.find_first_of(kBlanks, start), line.size());
    const std::string_view word = line.substr(start, end - start);
    if (word.front() == '#') break;
    words.push_back(word);
    start = line.find_first_not_of(kBlanks, end);
  }
  return words;
}

}  // namespace

Result<ReservedNames> parseReservedNames(std::string_view text) {
  ReservedNames reserved;
  std::unordered_map<std::string, size_t> lineOf;
  size_t number = 0;
  for (size_t start = 0; start < text.size(); ++number) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::vector<std::string_view> words = wordsOf(text.substr(start, end - start));
    start = end + 1;
    const std::string where = "line " + std::to_string(number + 1) + ": ";
    if (words.empty()) continue;
    if (words.size() == 1) return Error{where + "a token needs at least one name after it"};
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string shown = "\"" + displaySafe(words[i]) + "\"";
      if (!isDnsLabel(words[i])) return Error{where + shown + " is not a DNS label"};
      std::string name = asciiLower(words[i]);
      // Compared after lowering, so "Random" is refused too.
      if (name == kRandomName)
        return Error{where + shown +
                     " cannot be reserved: clients ask for it to get a generated name"};
      auto [it, isNew] = reserved.try_emplace(name, words[0]);
      if (!isNew && it->second != words[0])
        return Error{where + shown + " is reserved for another token on line " +
                     std::to_string(lineOf[name]) + " already"};
      lineOf.try_emplace(std::move(name), number + 1);
    }
  }
  return reserved;
}

}  // namespace gateway
