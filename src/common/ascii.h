// Case folding for protocol names (header names, host names, codings), which compare without
// regard to ASCII case; other bytes are left alone.
#pragma once

#include <string>
#include <string_view>

inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
