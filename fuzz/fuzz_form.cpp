// The reader of form fields, fed a name and an encoded text as a visitor's browser posts them to
// the authorization page or puts them in its query. Whatever the text, the value found is never
// longer than the text it was decoded from. A pair put first, its name and value encoded in
// fuzzed ways (escapes in either case, a space as '+' or "%20", safe bytes as they are or
// escaped), is found and decoded back to the value it was made from.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "http/form.h"

namespace {

// One way among those a browser may choose to write `text` in a form, the choice for each byte
// taken from the bits of `choices` in turn.
std::string encoded(std::string_view text, uint64_t choices) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool asItIs = (choices >> (i % 64)) & 1;  // a safe byte, or a space as '+'
    const bool safe = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '*';
    if (safe && asItIs) {
      out += static_cast<char>(c);
    } else if (c == ' ' && asItIs) {
      out += '+';
    } else {
      const char* digits = (choices >> ((i + 32) % 64)) & 1 ? kUpper : kLower;
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t choices = in.ConsumeIntegral<uint64_t>();
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string value = in.ConsumeRandomLengthString(256);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string found = gateway::formValue(text, name);
  if (found.size() > text.size()) {
    std::fprintf(stderr, "a value of %zu bytes from a text of %zu\n", found.size(), text.size());
    __builtin_trap();
  }

  const std::string posted = encoded(name, choices) + "=" + encoded(value, ~choices) + "&" + text;
  if (gateway::formValue(posted, name) != value) {
    std::fprintf(stderr, "the first pair of \"%s\" did not decode to its value\n", posted.c_str());
    __builtin_trap();
  }
  return 0;
}
