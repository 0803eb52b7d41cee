// Trimming: the result is the input with only listed white space taken off either end, it has
// none left at either end, and trimming it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/trim.h"

namespace {

// The white space that may be taken off, written out here rather than taken from the code.
constexpr std::string_view kSpaces[] = {
    " ",            "\t",           "\n",           "\v",           "\f",
    "\r",           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool startsWithSpace(std::string_view s) {
  for (std::string_view w : kSpaces)
    if (s.starts_with(w)) return true;
  return false;
}
bool endsWithSpace(std::string_view s) {
  for (std::string_view w : kSpaces)
    if (s.ends_with(w)) return true;
  return false;
}

// True when the text is made of listed white space only (taken from the front; every listed
// sequence starts with a byte that cannot continue another, so the reading is unique).
bool allSpaceFromFront(std::string_view s) {
  while (!s.empty()) {
    size_t taken = 0;
    for (std::string_view w : kSpaces)
      if (s.starts_with(w)) taken = w.size();
    if (taken == 0) return false;
    s.remove_prefix(taken);
  }
  return true;
}
bool allSpaceFromBack(std::string_view s) {
  while (!s.empty()) {
    size_t taken = 0;
    for (std::string_view w : kSpaces)
      if (s.ends_with(w)) taken = w.size();
    if (taken == 0) return false;
    s.remove_suffix(taken);
  }
  return true;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = trimLine(line);

  // A view into the input itself: nothing inside is changed, only the ends are cut.
  check(trimmed.size() <= line.size());
  if (!trimmed.empty()) {
    check(trimmed.data() >= line.data() && trimmed.data() + trimmed.size() <= line.data() + size);
  }
  const size_t front = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - line.data());
  const std::string_view cutFront = line.substr(0, front);
  const std::string_view cutBack = line.substr(front + trimmed.size());
  check(trimmed.empty() ? allSpaceFromFront(line) : true);
  check(allSpaceFromFront(cutFront));
  check(allSpaceFromBack(cutBack));

  check(!startsWithSpace(trimmed) && !endsWithSpace(trimmed));
  check(trimLine(trimmed) == trimmed);
  return 0;
}
