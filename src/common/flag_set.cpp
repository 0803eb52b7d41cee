/*
 * Parses text options into a map and formats the help and error output. parse() only records the
 * outcome and message; finishParse() prints them and picks the exit status. Nothing is kept in the
 * FlagSet between parses, so the definitions must be in place before parse() is called.
 */
#include "common/flag_set.h"

#include <cstdio>

#include "common/display_text.h"
#include "common/platform.h"

void FlagSet::define(const std::string& name, std::string defaultValue, std::string help) {
  flags_[name] = FlagDefinition{std::move(defaultValue), std::move(help)};
}

ParsedFlags FlagSet::parse(const std::vector<std::string>& args) const {
  ParsedFlags result;
  // Defaults go in first, so an option that is not given still has an entry; a repeated option
  // overwrites its earlier value.
  for (const auto& [name, flag] : flags_) result.values[name] = flag.defaultValue;
  auto fail = [&result](ParsedFlags::Outcome outcome, std::string message) {
    result.outcome = outcome;
    result.message = std::move(message);
    return result;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a value, or a lone dash
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects three or more dashes and a missing name, such as "---token" or "-=x". It also
    // ensures that the search for an equals sign can start at index 1.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(ParsedFlags::Outcome::kError, "bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string value;
    // Splits at the first equals sign only: "--token=a=b" gives the name "token" and the value
    // "a=b". With "-token=" the value is empty but counts as given, so the next argument is not
    // consumed.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // The lookup comes before the help check, so a defined option named "h" or "help" would take
    // precedence over the listing.
    if (!flags_.contains(name)) {
      if (name == "h" || name == "help") return fail(ParsedFlags::Outcome::kHelp, "");
      return fail(ParsedFlags::Outcome::kError, "flag provided but not defined: -" + name);
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];  // taken whatever it holds, even "-x"
      hasValue = true;
    }
    if (!hasValue) return fail(ParsedFlags::Outcome::kError, "flag needs an argument: -" + name);
    result.values[name] = value;
  }
  // For "-token x 3000 -subdomain", i stops at 2, so both "3000" and "-subdomain" become
  // positional.
  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::helpListing(const std::string& program) const {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n    \t" + flag.help;
    if (!flag.defaultValue.empty()) out += " (default " + quoteText(flag.defaultValue) + ")";
    out += "\n";
  }
  return out;
}

std::optional<int> FlagSet::finishParse(const ParsedFlags& parsed, const std::string& program,
                                        const std::string& about) const {
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::kHelp:
      writeStderr(about + helpListing(program));
      return 0;
    case ParsedFlags::Outcome::kError:
      writeStderr(parsed.message + "\n" + helpListing(program));
      return 2;
    case ParsedFlags::Outcome::kParsed:
      break;
  }
  return std::nullopt;
}

// Named escapes are added before displaySafe runs. In the opposite order, the backslash in an
// escape such as "\x1b" would itself be doubled.
std::string quoteText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: out += c;
    }
  }
  // Whatever is left unprintable (other control characters, invalid UTF-8) shows as an escape.
  return displaySafe(out) + "\"";
}
