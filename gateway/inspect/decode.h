// Uncompressing a captured body for display (gzip, deflate, br), bounded in what it writes out,
// so that a small body that swells a thousandfold (a decompression bomb) costs at most the
// bound. No sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

struct Decoded {
  std::string bytes;  // at most the bound
  bool cut = false;   // there was more past the bound
  std::string error;  // empty: the whole input decoded (or what came of it, when cut)
};

// The body uncompressed as `encoding` ("gzip", "x-gzip", "deflate", "br", any case) says;
// none for an encoding this does not decode (identity included).
std::optional<Decoded> decodeBody(std::string_view encoding, std::string_view body,
                                  size_t mostOut);

}  // namespace gateway
