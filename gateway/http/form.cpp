/*
 * Looks up one field of a form-encoded text by splitting at & and = first and decoding the pieces
 * afterwards, so an escaped %26 or %3D never splits a pair.
 */
#include "http/form.h"

namespace gateway {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits after it is kept as it stands: "%41+%4" gives "A %4".
std::string formDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string formValue(std::string_view encoded, std::string_view name) {
  size_t start = 0;
  while (start <= encoded.size()) {
    size_t end = encoded.find('&', start);
    if (end == std::string_view::npos) end = encoded.size();
    const std::string_view pair = encoded.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (formDecode(pair.substr(0, equals)) == name)
      return equals == std::string_view::npos ? "" : formDecode(pair.substr(equals + 1));
    // After the last pair `end` is the text's size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return "";
}

}  // namespace gateway
