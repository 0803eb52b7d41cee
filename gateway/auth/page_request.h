// The gateway's own pages, one request at a time, the same on the public side (under the Host of
// the gateway's domain) and on -web: the browser authorization page at /developer-tunnels/auth
// with its buttons, and a 404 page for any other path.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/request_reader.h"
#include "state/state.h"

namespace gateway {

// The whole answer to the request whose head `start` holds, reading the rest of a posted form
// from `unread` and then the stream (within the head's time limit); none when the form did not
// arrive. The stream stays open: its owner writes the answer and ends it.
asio::awaitable<std::optional<std::string>> answerGatewayPage(std::shared_ptr<State> state,
                                                              PublicStream& stream,
                                                              std::string& unread,
                                                              RequestStart start);

}  // namespace gateway
