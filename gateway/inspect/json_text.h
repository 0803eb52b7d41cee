// JSON text for the inspector's answers, written from hostile bytes: every string is escaped
// (quotes, backslashes, every control character, U+2028 and U+2029) and any byte sequence that
// is no valid UTF-8 becomes U+FFFD, so that what a visitor sent can never break out of a string
// or out of a page that reads it. No sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gateway {

// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

// Appends `text` as a JSON string to `out`.
void appendJsonString(std::string& out, std::string_view text);

// `text` with each invalid UTF-8 sequence (stray continuation bytes, overlong forms, surrogates,
// code points past U+10FFFF, sequences cut short) replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// The bytes as padded base64.
std::string base64Of(std::string_view bytes);

}  // namespace gateway
