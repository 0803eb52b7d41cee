// Opening a public request's stream: the tunnel its Host names, the OPEN line to that tunnel's
// client, and the wait for the data connection that the client opens for it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "state/state.h"

namespace gateway {

struct OpenedStream {
  std::string name;                       // "stream 7 demo", for the log
  std::weak_ptr<Tunnel> tunnel;           // whose it is
  std::shared_ptr<PendingStream> stream;  // its data connection is there
  // It was announced ahead of the request, so its client's connection to the local server may
  // have sat idle for a while (no longer than the ready age).
  bool wasReady = false;
};

struct StreamOpening {
  std::optional<OpenedStream> opened;
  std::string refusal;  // when not opened: the gateway's page to answer with (404, 503, 502)
};

// Routes a request (`summary` for the log) to the tunnel its Host names and takes its oldest
// ready stream, or (none ready, or not `mayTakeReady`) announces a stream; then waits for its
// data connection, at most the settings' data wait from its announcement. Refills the tunnel's
// ready streams.
asio::awaitable<StreamOpening> openStreamFor(std::shared_ptr<State> state,
                                             std::optional<std::string> host, std::string summary,
                                             bool mayTakeReady = true);

}  // namespace gateway
