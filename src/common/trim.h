// Trimming of received lines: every parser looks at the trimmed line, while peers always get
// the line as it was received.
#pragma once

#include <string_view>

// Drops leading and trailing white space: ASCII space, tab, LF, VT, FF, CR and the other Unicode
// white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) in UTF-8. Bytes that are not valid UTF-8 are never white space.
std::string_view trimLine(std::string_view line);
