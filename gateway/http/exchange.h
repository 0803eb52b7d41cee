// One HTTP exchange of a public connection that carries one stream per request: the request,
// whose head is read, goes to the stream's data connection and its answer comes back, each as
// far as its own framing says. The public connection stays its owner's, who closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_reader.h"
#include "tls/public_stream.h"

namespace gateway {

// A visitor's connection as the public side carries it: its stream (plain or TLS), the bytes it
// sent beyond the requests carried so far, and whose it is. One owner ends the stream; the tasks
// that relay it share the record, so that it stays alive until they have let go of it, whenever
// that is.
struct PublicConnection {
  explicit PublicConnection(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  explicit PublicConnection(PublicStream s) : stream(std::move(s)) {}
  PublicStream stream;
  std::string unread;
  asio::ip::address from;  // the visitor's address (behind a trusted front, the one it names)
};

struct RelayCounts {
  uint64_t toData = 0;    // bytes of the request side, the first ones included
  uint64_t toPublic = 0;  // bytes of the answer side
};

struct ExchangeEnd {
  bool keepOpen = false;  // the public connection can carry the next request
  bool bodyStalled = false;  // the request's body stopped moving, which ended the exchange
  bool requestCut = false;   // the visitor's side failed or ended inside the request
  // After a switch of protocols (101, or 2xx to CONNECT): the data connection, to be relayed
  // raw with the public one from here on, and what it sent after the answer's head.
  std::optional<asio::ip::tcp::socket> switchedData;
  std::string switchedRest;
  // When asked for and the connection goes on: the data connection, ready for the next request
  // to the same tunnel.
  std::optional<asio::ip::tcp::socket> keptData;
  // With retryIfStale, when the stream turned out stale: the request, untouched, to be carried
  // again on a new stream. Nothing reached the visitor.
  std::optional<RequestStart> retry;
  RelayCounts counts;
  int answerStatus = 0;  // of the answer's head as its framing read it; 0: no head came
};

struct ExchangeRules {
  std::chrono::milliseconds bodyIdle{60000};  // a request body that moves no byte this long ends it
  bool keepDataSide = false;  // a data side that can carry the next request comes back
  // The stream sat idle before this request (ready, or kept from the connection's last request):
  // when its local connection turns out closed (the
  // data side ends before any answer byte, for a request that is safe to repeat) or timed out
  // (a 408, which says the request was not processed), the request comes back for a retry. Only
  // a request whose every byte was sent at once can come back.
  bool retryIfStale = false;
};

// Sends the request (`start`, then the rest of its body as the visitor sends it) to the data
// side while the answer (`fromData` first) goes back to the visitor, until the answer ends by
// its own framing. Bytes the visitor sent after the request stay in its `unread`. The data side
// is closed on return, except after a switch of protocols, when it comes back in the result. The
// visitor's socket is never closed here; when the exchange cannot keep it open, the request's
// task may still be reading it, until its owner closes it. A request body that moves no byte
// for `rules.bodyIdle` ends the exchange as a cut-off one does. See ExchangeRules for the rest.
asio::awaitable<ExchangeEnd> carryExchange(std::shared_ptr<PublicConnection> visitor,
                                           asio::ip::tcp::socket dataSide, RequestStart start,
                                           std::string fromData, ExchangeRules rules);

// True for the methods that RFC 9110 calls idempotent: a request with one of them may be sent
// again when its connection closed before any answer.
bool isIdempotent(std::string_view method);

}  // namespace gateway
