// The one reader of request heads on the public side, for both stream modes and for the
// authorization page: it feeds what arrives to the request's framing until the head is whole,
// so a head that arrives in many pieces gets the same verdict as one that arrives in one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/framing.h"
#include "stream/visitor_stream.h"

namespace gateway {

enum class HeadOutcome {
  kComplete,
  kTooLarge,
  kRefused,
  kHostDisagrees,  // the head is whole, but its absolute-form target and Host name two hosts
  kEnded,
  kTimedOut
};

struct RequestStart {
  HeadOutcome outcome = HeadOutcome::kEnded;
  std::optional<MessageFraming> framing;  // when complete: the request, its head read
  std::string bytes;                      // when complete: the head and what body came with it
  size_t headSize = 0;                    // when complete: how much of `bytes` is the head
  std::string refusal;                    // when refused or its hosts disagree: why, for the log
};

// Reads the next request's head from the stream within `limit`, taking it out of `unread`
// (bytes already read) first. Whatever follows the part in `bytes` stays in `unread`. No buffer
// is held while the connection is silent. The stream stays open: the caller ends it.
asio::awaitable<RequestStart> readRequestStart(VisitorStream& stream, std::string& unread,
                                               std::chrono::milliseconds limit);

// The whole body of `length` bytes of a request the gateway answers itself (a form, a JSON
// call): what came with its head, then `unread`, then what the stream sends; none when the
// stream ends or `limit` runs out first. For bodies the caller has bounded.
asio::awaitable<std::optional<std::string>> readRequestBody(VisitorStream& stream,
                                                            std::string& unread,
                                                            std::string_view cameWithHead,
                                                            size_t length,
                                                            std::chrono::milliseconds limit);

}  // namespace gateway
