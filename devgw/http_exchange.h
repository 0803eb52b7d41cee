// One HTTP exchange on a public connection that carries one stream per request: reading the next
// request's head, then carrying that request to the stream's data connection and its answer back,
// each as far as its own framing says. The public connection stays with its owner, who closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "http_framing.h"
#include "relay.h"

enum class HeadOutcome { kComplete, kTooLarge, kRefused, kEnded, kTimedOut };

struct RequestStart {
  HeadOutcome outcome = HeadOutcome::kEnded;
  std::optional<MessageFraming> framing;  // when complete: the request, its head read
  std::string bytes;                      // when complete: the head and what body came with it
  std::string refusal;                    // when refused: why, for the log
};

// Reads the next request's head from the public side within `limit`, taking it out of `unread`
// (bytes already read) first. Whatever follows the part in `bytes` stays in `unread`.
asio::awaitable<RequestStart> readRequestStart(asio::ip::tcp::socket& publicSide,
                                               std::string& unread,
                                               std::chrono::milliseconds limit);

struct ExchangeEnd {
  bool keepOpen = false;  // the public connection can carry the next request
  RelayCounts counts;
};

// Sends the request (`start`, then the rest of its body as the public side sends it) to the data
// side while the answer (`fromData` first) goes back to the public side, until the answer ends by
// its own framing; then closes the data side, which ends the stream. Bytes the public side sent
// after the request stay in `unread`. After a switch of protocols (101, or 2xx to CONNECT) the
// connection is relayed raw until it ends and `publicSide` is closed on return; otherwise the
// caller keeps it and closes it when `keepOpen` is false.
asio::awaitable<ExchangeEnd> carryExchange(asio::ip::tcp::socket& publicSide, std::string& unread,
                                           asio::ip::tcp::socket dataSide, RequestStart start,
                                           std::string fromData);
