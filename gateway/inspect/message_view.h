// A captured message read back for display: its first line, its header fields as they came, and
// its body as far as it was kept (a chunked one with its framing taken off). Works on the bytes
// an exchange copied, which may stop anywhere, so every part is optional in effect. No sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct MessageView {
  bool headWhole = false;  // the head's blank line was in the bytes
  std::string startLine;
  HeaderFields headers;
  size_t headSize = 0;  // bytes of the head, its blank line included
  std::string body;     // as kept, a chunked body's framing taken off
  bool chunked = false;
};

// Reads `bytes`, a message as it went on the wire; for an answer (`skipInterim`), interim 1xx
// heads before the final one are passed over.
MessageView viewMessage(std::string_view bytes, bool skipInterim);

// The first field of that name (any case), if any.
std::optional<std::string> headerValue(const HeaderFields& headers, std::string_view name);

// A cookie's value from a Cookie header's "a=1; b=2", if it is there.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);

}  // namespace gateway
