// The little the gateway reads of a request head by itself, beside its parser: a summary of its
// request line for the log, and what its method says. No sockets here.
#pragma once

#include <string>
#include <string_view>

namespace gateway {

// "GET /path" from the request line, without the query, display-safe and cut to a sensible
// length, for the log.
std::string requestSummary(std::string_view head);

// True for the methods that RFC 9110 calls idempotent: a request with one of them may be sent
// again when its connection closed before any answer.
bool isIdempotent(std::string_view method);

}  // namespace gateway
