// The one path that opens a stream of a tunnel for one request, whichever port the request came
// to (a visitor's, or another node's for its visitor): the bound on requests waiting for the
// tunnel's client, a ready stream taken or a new one announced with OPEN, the wait for the data
// connection, and what that says of the client, counted in the streams' statistics. Used on the
// gateway's io_context thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/telemetry.h"
#include "tunnels/pending_stream.h"
#include "tunnels/ready_streams.h"
#include "tunnels/registry.h"
#include "tunnels/tunnel.h"

namespace gateway {

struct OpeningRules {
  size_t mostWaiting = 32;                    // requests of one tunnel waiting for DATA at once
  size_t mostQueued = 256;                    // requests of one tunnel queued past mostWaiting
  std::chrono::milliseconds dataWait{10000};  // how long an announced stream waits for DATA
};

// How a request's stream came to be, or why it did not.
struct TunnelStream {
  enum class Outcome { kOpened, kTooManyWaiting, kNoDataConnection };
  Outcome outcome = Outcome::kNoDataConnection;
  std::string name;  // unless kTooManyWaiting: "stream 7 demo", for the log
  std::shared_ptr<PendingStream> stream;  // kOpened: its data connection is there
  // It was announced ahead of the request, so its client's connection to the local server may
  // have sat idle for a while (no longer than the ready age).
  bool wasReady = false;
};

// What a request may use: a ready stream (a request may, whether a visitor of this node or
// another node asked; its last try after stale ones asks for a new one), and whether its asking
// grows the tunnel's ready streams.
struct StreamAsk {
  bool mayTakeReady = true;
  bool refillsReady = true;
};

class StreamOpener {
 public:
  // The registry and the ready streams must outlive every opening; the statistics are declared
  // in `telemetry`, which must too.
  StreamOpener(Registry& registry, ReadyStreams& ready, OpeningRules rules, Telemetry& telemetry);

  // Opens a stream of the registered tunnel and waits for its data connection, at most the data
  // wait from its announcement. Past the bound of waiting requests, or while as many of the
  // tunnel's streams are on their way as its window holds, it first waits its turn, at most the
  // data wait too, while the tunnel's client opens data connections; kTooManyWaiting
  // when the queue is full, or the client left a stream without one. `what` names the request
  // in the log ("public request GET /x").
  asio::awaitable<TunnelStream> open(std::shared_ptr<Tunnel> tunnel, StreamAsk ask,
                                     std::string what);

  // Numbers the next stream for the log, which never shows stream ids: "stream 7".
  std::string nextStreamName();
  // How many streams were numbered; a process that takes over goes on from the previous one's.
  uint64_t streamsNumbered() const { return started_; }
  void numberAfter(uint64_t numbered) { started_ = numbered; }

 private:
  // True when a request may take a ready stream, or announce its own, now: fewer requests wait
  // than the bound, and a ready stream is there or the tunnel's window has room.
  bool mayGoNow(const Tunnel& tunnel, StreamAsk ask) const;
  // Waits for a turn to open a stream past the bound of waiting requests or the tunnel's window;
  // false when the request is refused instead (the refusal noted).
  asio::awaitable<bool> waitForTurn(std::shared_ptr<Tunnel> tunnel, StreamAsk ask,
                                    std::string what);
  // A request of the tunnel stopped waiting for its data connection: the oldest queued one may
  // open its stream.
  static void passTurn(Tunnel& tunnel);

  Registry& registry_;
  ReadyStreams& ready_;
  OpeningRules rules_;
  RefusalLog& refusals_;
  Statistic& opened_;
  Statistic& failed_;
  uint64_t started_ = 0;
};

}  // namespace gateway
