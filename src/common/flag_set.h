// A command-line parser for text options written with one or two dashes, with its own help
// listing and error messages. Parsing stops at the first argument that is not an option.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct FlagDefinition {
  std::string defaultValue;
  std::string help;
};

struct ParsedFlags {
  enum class Outcome { kParsed, kHelp, kError };
  Outcome outcome = Outcome::kParsed;
  std::map<std::string, std::string> values;  // every defined option, defaults filled in
  std::vector<std::string> positional;        // what follows the options
  std::string message;  // kError: the one-line reason ("flag needs an argument: -token")
};

class FlagSet {
 public:
  void define(const std::string& name, std::string defaultValue, std::string help);

  // Parses the arguments that follow the program name.
  ParsedFlags parse(const std::vector<std::string>& args) const;

  // "Usage of <program>:" and one entry per option, in alphabetical order.
  std::string helpListing(const std::string& program) const;

  // What a program's main does once parsing is over. Help asked for: `about` and the listing on
  // standard error, status 0. A malformed option: its message and the listing there, status 2.
  // std::nullopt when the options parsed and the program goes on.
  std::optional<int> finishParse(const ParsedFlags& parsed, const std::string& program,
                                 const std::string& about = "") const;

 private:
  std::map<std::string, FlagDefinition> flags_;  // ordered by name, as the listing wants
};

// A text in double quotes with backslash escapes, as the help listing shows defaults.
std::string quoteText(const std::string& text);
