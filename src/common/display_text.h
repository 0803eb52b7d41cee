// Texts from peers (the gateway, public requests, the local server) reach the developer's
// terminal only through these helpers, so that no byte from outside can drive the terminal.
#pragma once

#include <string>
#include <string_view>

// Returns the text with every control character (C0, DEL, C1), every invisible formatting
// character (bidirectional controls, zero-width characters) and every byte that is not part of
// valid UTF-8 replaced by a visible escape ("\x1b", "\u0085", "\u202e", "\xff"). Printable
// text, non-ASCII included, comes back unchanged.
std::string displaySafe(std::string_view text);

// Number of code points in valid UTF-8 text (continuation bytes are not counted).
size_t codePointCount(std::string_view text);

// The text padded on the right with spaces to at least `width` code points; never cut.
std::string padRight(std::string_view text, size_t width);
