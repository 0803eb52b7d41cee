// One HTTP exchange of a public connection that carries one stream per request: the request,
// whose head is read, goes to the stream's data connection and its answer comes back, each as
// far as its own framing says. The public connection stays its owner's, who closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_reader.h"
#include "stream/public_connection.h"

namespace gateway {

struct ExchangeTap;  // http/exchange_tap.h

// What the exchange saw of a request sent whole on a stream that sat idle, before it passed any
// byte of the answer on: enough for its caller to tell a stream whose local connection had
// been closed or timed out by the local server meanwhile.
struct FirstLook {
  std::string_view method;  // the request's
  bool sendFailed = false;  // the request could not be written to the data side
  bool endedUnanswered = false;  // the data side ended before any byte of an answer
  int status = 0;  // the status of the answer's first line, when it came whole; else 0
  // The answer's first byte, or the end, came within one round trip of the data connection (and
  // the client's turn) of the request's last byte: what the client passed on was there before
  // the request could have been read, as when it met a local connection already closed.
  bool atOnce = false;
};

struct ExchangeEnd {
  bool keepOpen = false;  // the public connection can carry the next request
  bool bodyStalled = false;  // the request's body stopped moving, which ended the exchange
  bool answerStalled = false;  // the visitor stopped taking the answer, which ended it
  bool requestCut = false;   // the visitor's side failed or ended inside the request
  // After a switch of protocols (101, or 2xx to CONNECT): the data connection, to be relayed
  // raw with the public one from here on, and what it sent after the answer's head.
  std::optional<asio::ip::tcp::socket> switchedData;
  std::string switchedRest;
  // When asked for and the connection goes on: the data connection, ready for the next request
  // to the same tunnel.
  std::optional<asio::ip::tcp::socket> keptData;
  // When the rules' sendAgain said so: the request, untouched, to be carried again on a new
  // stream. Nothing reached the visitor.
  std::optional<RequestStart> retry;
  RelayCounts counts;
  int answerStatus = 0;  // of the answer's head as its framing read it; 0: no head came
};

struct ExchangeRules {
  std::chrono::milliseconds bodyIdle{60000};  // a request body that moves no byte this long ends it
  std::chrono::milliseconds answerIdle{60000};  // a visitor that takes no answer byte this long too
  bool keepDataSide = false;  // a data side that can carry the next request comes back
  // When set, a request whose every byte was sent at once is first looked at (FirstLook) before
  // any of its answer is passed on, and comes back untouched when this says to send it again.
  std::function<bool(const FirstLook&)> sendAgain;
  // When set, what passes each way is copied into it, up to its bounds (http/exchange_tap.h).
  std::shared_ptr<ExchangeTap> tap{};
};

// Sends the request (`start`, then the rest of its body as the visitor sends it) to the data
// side while the answer (`fromData` first) goes back to the visitor, until the answer ends by
// its own framing. Bytes the visitor sent after the request stay in its `unread`. The data side
// is closed on return, except after a switch of protocols, when it comes back in the result. The
// visitor's socket is never closed here; when the exchange cannot keep it open, the request's
// task may still be reading it, until its owner closes it. A request body that moves no byte
// for `rules.bodyIdle` ends the exchange as a cut-off one does; so does a visitor that takes no
// byte of what waits for it for `rules.answerIdle` (its pending operations are cancelled, and
// the result says that its owner should reset it). See ExchangeRules for the rest.
asio::awaitable<ExchangeEnd> carryExchange(std::shared_ptr<PublicConnection> visitor,
                                           asio::ip::tcp::socket dataSide, RequestStart start,
                                           std::string fromData, ExchangeRules rules);

}  // namespace gateway
