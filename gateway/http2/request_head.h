// An HTTP/2 request's header list as the HTTP/1.1 head that the public side carries to a tunnel:
// the pseudo-header fields to a request line and Host, cookies joined, and a framing for the
// body (its Content-Length, or chunked when the length is not known); an extended CONNECT
// (RFC 8441) as the HTTP/1.1 upgrade to its protocol. No sockets here.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "http2/answer_reader.h"

namespace gateway {

struct Http2RequestHead {
  std::string method, scheme, authority, path;
  HeaderFields fields;  // the regular ones, as received
  std::string protocol = {};  // :protocol, of an extended CONNECT
};

struct Http1Request {
  std::string head;      // up to and with its blank line
  bool chunked = false;  // the body goes chunked: its length is not known
  bool isHead = false;   // its answer has no body
  bool upgrade = false;  // an extended CONNECT: after a 101, the stream carries raw bytes
};

// The HTTP/1.1 head of a request whose header list the HTTP/2 library has checked (pseudo-header
// fields present and well formed, no connection-specific fields, te at most "trailers").
// `bodyFollows`: the stream did not end with its headers. An error for what HTTP/1.1 cannot
// carry or what disagrees: no authority, a Host other than :authority, a CONNECT without
// :protocol. `websocketKey` is the Sec-WebSocket-Key of a WebSocket's upgrade (24 characters of
// base64): HTTP/2 has none, and HTTP/1.1 wants one.
Result<Http1Request> http1Request(const Http2RequestHead& request, bool bodyFollows,
                                  std::string_view websocketKey = {});

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string newWebsocketKey();

}  // namespace gateway
