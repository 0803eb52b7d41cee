// The option parser over the client's own options: any argument list gives an outcome without
// a crash, the same list always gives the same outcome, and every outcome is self-consistent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/options.h"
#include "common/flag_set.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const ParsedFlags& a, const ParsedFlags& b) {
  return a.outcome == b.outcome && a.values == b.values && a.positional == b.positional &&
         a.message == b.message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The arguments are the input cut at every NUL byte, as they would reach main.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) args.clear();

  static const FlagSet flags = clientFlags();
  const ParsedFlags first = flags.parse(args);
  const ParsedFlags again = flags.parse(args);
  check(same(first, again));
  check(same(clientFlags().parse(args), first));

  // Every defined option has a value, and no other name turns up.
  check(first.values.size() == 3 && first.values.contains("gateway") &&
        first.values.contains("subdomain") && first.values.contains("token"));
  switch (first.outcome) {
    case ParsedFlags::Outcome::kParsed:
      check(first.message.empty());
      // The positional arguments are the tail of the list, unchanged.
      check(first.positional.size() <= args.size());
      check(std::equal(first.positional.begin(), first.positional.end(),
                       args.end() - static_cast<std::ptrdiff_t>(first.positional.size())));
      break;
    case ParsedFlags::Outcome::kHelp:
      check(first.message.empty() && first.positional.empty());
      break;
    case ParsedFlags::Outcome::kError:
      check(!first.message.empty());
      check(first.positional.empty());
      break;
  }
  // Each value is a default or one of the arguments, or the text after an "=" in one.
  for (const auto& [name, value] : first.values) {
    bool found = value == flags.parse({}).values.at(name);
    for (const std::string& a : args) found = found || a == value || a.ends_with("=" + value);
    check(found);
  }
  return 0;
}
