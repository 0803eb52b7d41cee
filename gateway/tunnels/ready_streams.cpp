#include "tunnels/ready_streams.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "common/net.h"
#include "common/no_throw.h"
#include "tunnels/ready_growth.h"

using asio::ip::tcp;

namespace gateway {

namespace {

using Clock = std::chrono::steady_clock;

// How often the unused ready streams of a tunnel are looked at, in parts of their age: a ready
// stream lives at most 5/4 of it.
constexpr int kSweepsPerAge = 4;

}  // namespace

bool stillQuiet(tcp::socket& data) {
  char byte = 0;  // one call: this runs for every request that takes a kept or ready stream
  const ssize_t n = ::recv(data.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ReadyStreams::ReadyStreams(Registry& registry, ReadyRules rules)
    : registry_(registry), rules_(rules) {}

std::shared_ptr<PendingStream> ReadyStreams::take(const std::shared_ptr<Tunnel>& tunnel) {
  std::deque<ReadyStream>& streams = tunnel->ready.streams;
  const Clock::time_point now = Clock::now();
  while (!streams.empty()) {
    std::shared_ptr<PendingStream> stream = std::move(streams.front().stream);
    streams.pop_front();
    --total_;
    if (stream->data) {
      if (stillQuiet(*stream->data)) return stream;
      closeQuietly(*stream->data);  // its client ended it: the local server was gone
      continue;
    }
    if (stream->wake.expiry() > now) return stream;
    registry_.dropStream(*tunnel, stream->id);  // its wait is over
    noteWait(*tunnel, false);
  }
  return nullptr;
}

void ReadyStreams::refill(const std::shared_ptr<Tunnel>& tunnel, bool grow) {
  ReadyPool& pool = tunnel->ready;
  if (!pool.clientAnswers) return;
  const RefillPlan plan =
      planRefill({pool.target, pool.streams.size(), openRoom(*tunnel)}, grow,
                 rules_.perTunnel, rules_.total - std::min(total_, rules_.total));
  pool.target = plan.target;
  for (size_t announced = 0; announced < plan.announce && tunnel->active; ++announced) {
    std::shared_ptr<PendingStream> stream =
        registry_.openStream(tunnel, tunnel->control.get_executor());
    noteOpened(pool.window, stream->opened);
    stream->wake.expires_after(rules_.dataWait);
    pool.streams.push_back(ReadyStream{stream, Clock::now()});
    ++total_;
    asio::co_spawn(tunnel->control.get_executor(),
                   refillWhenPaired(shared_from_this(), tunnel, std::move(stream)),
                   asio::detached);
  }
  if (!pool.streams.empty() && !pool.sweeping) {
    pool.sweeping = true;
    asio::co_spawn(tunnel->control.get_executor(), sweep(shared_from_this(), tunnel),
                   asio::detached);
  }
}

void ReadyStreams::declareStatistics(Telemetry& telemetry) const {
  telemetry.gauge("ombrelian_gateway_ready_streams",
                  "Streams announced ahead of demand and not yet taken by a request (what "
                  "-max-ready-streams bounds).",
                  [this] { return total(); });
}

void ReadyStreams::noteWait(Tunnel& tunnel, bool paired) {
  tunnel.ready.clientAnswers = paired;
  if (!paired) tunnel.ready.target = 0;
}

void ReadyStreams::arrived(const std::shared_ptr<Tunnel>& tunnel, const PendingStream& stream,
                           bool refills) {
  if (tunnel->closed) {
    giveTurns(*tunnel, 1);  // its queued requests learn it one after the other
    return;
  }
  noteWait(*tunnel, stream.data.has_value());
  if (!stream.data) noteGaveUp(tunnel->ready.window);
  if (stream.data) {
    const Clock::time_point now = Clock::now();
    noteArrival(tunnel->ready.window, stream.opened, now);
    const Clock::duration settling = settlingLeft(tunnel->ready.window, stream.opened, now);
    if (settling > Clock::duration::zero()) {
      ++tunnel->ready.window.settling;
      asio::co_spawn(tunnel->control.get_executor(),
                     settle(shared_from_this(), tunnel, settling, refills), asio::detached);
      return;
    }
  }
  makeRoom(tunnel, refills && stream.data);
}

void ReadyStreams::makeRoom(const std::shared_ptr<Tunnel>& tunnel, bool refills) {
  if (refills) refill(tunnel, false);
  // More than may go is harmless: a request given its turn looks again, and queues again first
  // in line.
  giveTurns(*tunnel, tunnel->ready.streams.size() + openRoom(*tunnel));
}

asio::awaitable<void> ReadyStreams::settle(std::shared_ptr<ReadyStreams> self,
                                           std::shared_ptr<Tunnel> tunnel,
                                           Clock::duration left, bool refills) {
  asio::steady_timer paced(tunnel->control.get_executor(), left);
  (void)co_await paced.async_wait(kNoThrow);
  --tunnel->ready.window.settling;
  if (!tunnel->closed) self->makeRoom(tunnel, refills);
}

size_t ReadyStreams::openRoom(const Tunnel& tunnel) const {
  return gateway::openRoom(tunnel.ready.window, tunnel.pendingStreams.size(), Clock::now());
}

void ReadyStreams::end(Tunnel& tunnel) {
  for (ReadyStream& ready : tunnel.ready.streams) {
    if (ready.stream->data) closeQuietly(*ready.stream->data);
    registry_.dropStream(tunnel, ready.stream->id);
  }
  total_ -= tunnel.ready.streams.size();
  tunnel.ready.streams.clear();
  tunnel.ready.target = 0;
  tunnel.ready.sweep.cancel();
}

std::vector<ReadyStream> ReadyStreams::takePaired(Tunnel& tunnel) {
  std::vector<ReadyStream> taken;
  std::deque<ReadyStream>& streams = tunnel.ready.streams;
  for (auto it = streams.begin(); it != streams.end();) {
    if (!it->stream->data || !stillQuiet(*it->stream->data)) {
      ++it;
      continue;
    }
    taken.push_back(std::move(*it));
    it = streams.erase(it);
    --total_;
  }
  return taken;
}

bool ReadyStreams::adopt(const std::shared_ptr<Tunnel>& tunnel,
                         std::shared_ptr<PendingStream> stream, std::chrono::milliseconds age) {
  ReadyPool& pool = tunnel->ready;
  if (pool.streams.size() >= rules_.perTunnel || total_ >= rules_.total) return false;
  pool.streams.push_back(ReadyStream{std::move(stream), Clock::now() - std::min(age, rules_.age)});
  ++total_;
  pool.target = std::max(pool.target, pool.streams.size());
  if (!pool.sweeping) {
    pool.sweeping = true;
    asio::co_spawn(tunnel->control.get_executor(), sweep(shared_from_this(), tunnel),
                   asio::detached);
  }
  return true;
}

size_t ReadyStreams::unpaired(const Tunnel& tunnel) const {
  return static_cast<size_t>(std::count_if(tunnel.ready.streams.begin(), tunnel.ready.streams.end(),
                                           [](const ReadyStream& r) { return !r.stream->data; }));
}

size_t ReadyStreams::waitingRequests(const Tunnel& tunnel) const {
  // Only the ready streams still announced: one whose data connection another node is passing
  // on is no longer announced, nor paired yet.
  const auto announcedReady = std::count_if(
      tunnel.ready.streams.begin(), tunnel.ready.streams.end(),
      [&](const ReadyStream& r) { return tunnel.pendingStreams.contains(r.stream->id); });
  return tunnel.pendingStreams.size() - static_cast<size_t>(announcedReady);
}

void ReadyStreams::retire(Tunnel& tunnel) {
  ReadyPool& pool = tunnel.ready;
  const Clock::time_point now = Clock::now();
  bool anyUnused = false;
  for (auto it = pool.streams.begin(); it != pool.streams.end();) {
    PendingStream& stream = *it->stream;
    const Clock::duration waited = now - it->announced;
    const bool ended = stream.data && !stillQuiet(*stream.data);
    const bool unused = stream.data ? waited >= rules_.age : waited >= rules_.dataWait;
    if (!ended && !unused) {
      ++it;
      continue;
    }
    if (stream.data) {
      closeQuietly(*stream.data);
    } else {
      registry_.dropStream(tunnel, stream.id);  // a DATA line for it now finds no stream
      noteWait(tunnel, false);
    }
    anyUnused = anyUnused || unused;
    it = pool.streams.erase(it);
    --total_;
  }
  // Streams that waited unused: the tunnel holds more than its requests take. Once a sweep, so
  // that the streams left over from a burst (all of an age) do not make the next burst cold.
  if (anyUnused && pool.target > 0) --pool.target;
}

asio::awaitable<void> ReadyStreams::refillWhenPaired(std::shared_ptr<ReadyStreams> self,
                                                     std::shared_ptr<Tunnel> tunnel,
                                                     std::shared_ptr<PendingStream> stream) {
  // Cancelled by pairing or by the tunnel's end, else it runs out at the data wait.
  (void)co_await stream->wake.async_wait(kNoThrow);
  self->arrived(tunnel, *stream, true);
}

asio::awaitable<void> ReadyStreams::sweep(std::shared_ptr<ReadyStreams> self,
                                          std::shared_ptr<Tunnel> tunnel) {
  while (!tunnel->closed && !tunnel->ready.streams.empty()) {
    tunnel->ready.sweep.expires_after(self->rules_.age / kSweepsPerAge);
    (void)co_await tunnel->ready.sweep.async_wait(kNoThrow);  // cancelled by the tunnel's end
    if (tunnel->closed) break;
    self->retire(*tunnel);
  }
  tunnel->ready.sweeping = false;
}

}  // namespace gateway
