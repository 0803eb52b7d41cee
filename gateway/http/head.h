// The little the gateway reads of a request head by itself, before or beside its parser: where
// the head ends, and a summary of its request line for the log. No sockets here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// The offset just past the blank line that ends the head ("\r\n\r\n" or "\n\n"), if present.
std::optional<size_t> headEnd(std::string_view bytes);

// "GET /path" from the request line, display-safe and cut to a sensible length, for the log.
std::string requestSummary(std::string_view head);

}  // namespace gateway
