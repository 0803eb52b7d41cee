// Streams announced ahead of demand: for a tunnel in use the gateway sends OPEN before the
// request exists, so that the client's connection to its local server and its data connection
// are up when a request comes, which then costs one round trip instead of three. Ready streams
// retire unused well before local servers close idle connections themselves, and a tunnel
// nobody visits has none. Used from the gateway's one io_context thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/telemetry.h"
#include "tunnels/pending_stream.h"
#include "tunnels/registry.h"
#include "tunnels/tunnel.h"

namespace gateway {

struct ReadyRules {
  size_t perTunnel = 8;                       // most ready streams of one tunnel; 0: none at all
  size_t total = 64;                          // most across all tunnels (each holds a descriptor)
  std::chrono::milliseconds age{4000};        // a ready stream unused this long is ended
  std::chrono::milliseconds dataWait{10000};  // how long an announced stream waits for DATA
};

class ReadyStreams : public std::enable_shared_from_this<ReadyStreams> {
 public:
  // The registry announces the streams; it outlives every task, as the gateway's state does.
  ReadyStreams(Registry& registry, ReadyRules rules);

  // The tunnel's oldest ready stream that can still carry a request, its data connection there
  // or still on its way (its wake timer runs out at its own data wait); else null. Always the
  // oldest: the client connects to the local server before it opens the data connection, so a
  // local server that serves one connection at a time holds the oldest one, and a request on a
  // younger one would wait behind it until it retired.
  std::shared_ptr<PendingStream> take(const std::shared_ptr<Tunnel>& tunnel);

  // Announces streams towards the registered tunnel's target of them, a few at a time while
  // others are on their way, the rest as those arrive (tunnels/ready_growth.h). With `grow` the
  // target first rises: a request found none ready, or had to wait for one. The target falls
  // as ready streams retire unused, and stays while the tunnel holds none.
  void refill(const std::shared_ptr<Tunnel>& tunnel, bool grow);

  // What became of a stream of the tunnel that a request waited for: while its client leaves
  // streams without a data connection, the tunnel gets no ready streams.
  void noteWait(Tunnel& tunnel, bool paired);

  // Ends the tunnel's ready streams: closing a data connection ends the stream at the client,
  // with no row. For a tunnel that ended, after the registry forgot it.
  void end(Tunnel& tunnel);

  // Takes the tunnel's ready streams whose data connection is there and quiet out of its pool,
  // for the process that takes the tunnel over; the caller closes its copies.
  std::vector<ReadyStream> takePaired(Tunnel& tunnel);
  // Adds a paired ready stream that the previous process handed over, announced `age` ago;
  // false, and nothing taken, when the tunnel or this process already holds its most.
  bool adopt(const std::shared_ptr<Tunnel>& tunnel, std::shared_ptr<PendingStream> stream,
             std::chrono::milliseconds age);

  // A stream of the tunnel, ready or a request's own, stopped waiting: its data connection
  // came (`stream.data`), which widens the tunnel's window of streams on their way as it came
  // soon or narrows it as it came late, or its wait ran out. With `refills` more ready streams
  // follow; queued requests that may go now get their turn.
  void arrived(const std::shared_ptr<Tunnel>& tunnel, const PendingStream& stream, bool refills);

  // How many more of the tunnel's streams may be announced now (tunnels/open_window.h).
  size_t openRoom(const Tunnel& tunnel) const;
  // True when the tunnel holds a ready stream to take, its data connection there or not.
  bool hasReady(const Tunnel& tunnel) const { return !tunnel.ready.streams.empty(); }

  // The tunnel's ready streams still waiting for their data connection.
  size_t unpaired(const Tunnel& tunnel) const;
  // The public requests of the tunnel that wait for a data connection: its announced streams
  // that are no ready streams.
  size_t waitingRequests(const Tunnel& tunnel) const;

  size_t total() const { return total_; }

  // Its gauge: the ready streams not yet taken.
  void declareStatistics(Telemetry& telemetry) const;

 private:
  // Ends the ready streams that waited their age unused, or whose data connection ended.
  void retire(Tunnel& tunnel);
  // The tunnel's window has room again: more ready streams with `refills`, and queued requests
  // that may go now get their turn.
  void makeRoom(const std::shared_ptr<Tunnel>& tunnel, bool refills);
  // Counts an arrived stream as on its way for what is left of its pace, then makes room.
  static asio::awaitable<void> settle(std::shared_ptr<ReadyStreams> self,
                                      std::shared_ptr<Tunnel> tunnel,
                                      std::chrono::steady_clock::duration left, bool refills);
  // Notes the ready stream's arrival once its data connection is there or its wait is over.
  static asio::awaitable<void> refillWhenPaired(std::shared_ptr<ReadyStreams> self,
                                                std::shared_ptr<Tunnel> tunnel,
                                                std::shared_ptr<PendingStream> stream);
  static asio::awaitable<void> sweep(std::shared_ptr<ReadyStreams> self,
                                     std::shared_ptr<Tunnel> tunnel);

  Registry& registry_;
  ReadyRules rules_;
  size_t total_ = 0;
};

// True while a data connection that carries no request is open and has sent nothing unasked: a
// peek would wait. A stream whose client ended it, its local connection gone, is not quiet.
bool stillQuiet(asio::ip::tcp::socket& data);

}  // namespace gateway
