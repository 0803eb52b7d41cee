// An HTTP/2 request's header list as the HTTP/1.1 head that the public side carries to a tunnel:
// the pseudo-header fields to a request line and Host, cookies joined, and a framing for the
// body (its Content-Length, or chunked when the length is not known). No sockets here.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "http2/answer_reader.h"

namespace gateway {

struct Http2RequestHead {
  std::string method, scheme, authority, path;
  HeaderFields fields;  // the regular ones, as received
};

struct Http1Request {
  std::string head;      // up to and with its blank line
  bool chunked = false;  // the body goes chunked: its length is not known
  bool isHead = false;   // its answer has no body
};

// The HTTP/1.1 head of a request whose header list the HTTP/2 library has checked (pseudo-header
// fields present and well formed, no connection-specific fields, te at most "trailers").
// `bodyFollows`: the stream did not end with its headers. An error for what HTTP/1.1 cannot
// carry or what disagrees: no authority, a Host other than :authority, CONNECT.
Result<Http1Request> http1Request(const Http2RequestHead& request, bool bodyFollows);

}  // namespace gateway
