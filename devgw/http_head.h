// The little the public side needs to know of an HTTP request before it is relayed: where its
// head ends, which tunnel its Host header names, and a summary for the log; and the gateway's
// own small answer pages. No sockets here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t kMaxHeadSize = 64 * 1024;

// The offset just past the blank line that ends the head ("\r\n\r\n" or "\n\n"), if present.
std::optional<size_t> headEnd(std::string_view bytes);

// The value of the first Host header (name compared case-insensitively), trimmed.
std::optional<std::string> hostHeader(std::string_view head);

// Where a Host header leads under the gateway's domain D (lower case, no trailing dot):
// "<label>.D[:port]" to the tunnel <label> (in lower case), "D[:port]" to the gateway's own
// pages, anything else nowhere. Names compare case-insensitively and may end with a dot.
struct HostRoute {
  enum class Kind { kTunnel, kGatewayPages, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string subdomain;  // kTunnel only
  bool operator==(const HostRoute&) const = default;
};
HostRoute routeOfHost(std::string_view host, std::string_view domain);

// The domain in the form routeOfHost expects: lower case, no trailing dot; nothing when it is
// not a sequence of DNS labels.
std::optional<std::string> normalizedDomain(std::string_view domain);

// "GET /path" from the request line, display-safe and cut to a sensible length, for the log.
std::string requestSummary(std::string_view head);

// A complete HTTP/1.1 answer with a small HTML page; it asks the browser to close.
std::string answerPage(int status, std::string_view reason, std::string_view message);

// A complete HTTP/1.1 answer around an HTML document, not to be cached or framed by other
// sites; it asks the browser to close.
std::string htmlAnswer(int status, std::string_view reason, std::string_view html);

// The method and the target of the request line ("GET", "/a?b=c"); empty texts when malformed.
struct RequestLine {
  std::string method;
  std::string target;
};
RequestLine requestLineOf(std::string_view head);

// The Content-Length header's value; 0 without one, nothing when it is not a number.
std::optional<size_t> contentLength(std::string_view head);

// The value of `name` in an application/x-www-form-urlencoded text (a query or a form body),
// decoded; empty when absent.
std::string formValue(std::string_view encoded, std::string_view name);

// The text with &, <, >, " and ' replaced by HTML entities.
std::string htmlEscape(std::string_view text);
