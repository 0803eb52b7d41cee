// Display-safe text: whatever comes in, what goes to the terminal is valid UTF-8 without a
// single control or invisible formatting character; printable text comes back unchanged;
// padding counts code points.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/display_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A strict UTF-8 decoder of its own (no overlong forms, no surrogates, nothing past
// U+10FFFF). Returns false on the first invalid sequence; calls `visit` per code point.
template <typename Visit>
bool decodeUtf8(std::string_view s, Visit visit) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      n = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    visit(cp);
    i += n;
  }
  return true;
}

// Controls, and the bidirectional and zero-width characters that reorder or hide text.
bool isControl(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2060 || cp == 0xFEFF) return true;
  return (cp >= 0x200B && cp <= 0x200D) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string safe = displaySafe(text);

  size_t codePoints = 0;
  bool anyControl = false;
  check(decodeUtf8(safe, [&](uint32_t cp) {
    ++codePoints;
    anyControl = anyControl || isControl(cp);
  }));
  check(!anyControl);
  check(codePointCount(safe) == codePoints);
  // Escapes only ever lengthen the text, by at most a "\u0085" (6 bytes) per 2-byte input.
  check(safe.size() >= size && safe.size() <= 4 * size);

  bool inputControl = false;
  const bool inputValid = decodeUtf8(text, [&](uint32_t cp) { inputControl |= isControl(cp); });
  if (inputValid && !inputControl) check(safe == text);
  if (safe == text) check(inputValid && !inputControl);
  check(displaySafe(safe) == safe);  // escapes are printable themselves

  const size_t width = size % 64;
  const std::string padded = padRight(safe, width);
  check(padded.starts_with(safe));
  check(padded.find_first_not_of(' ', safe.size()) == std::string::npos);
  check(codePointCount(padded) == std::max(width, codePoints));
  return 0;
}
