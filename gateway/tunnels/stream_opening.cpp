#include "tunnels/stream_opening.h"

#include <asio/this_coro.hpp>
#include <deque>

#include "common/no_throw.h"

namespace gateway {

StreamOpener::StreamOpener(Registry& registry, ReadyStreams& ready, OpeningRules rules,
                           Telemetry& telemetry)
    : registry_(registry),
      ready_(ready),
      rules_(rules),
      refusals_(telemetry.refusals),
      opened_(telemetry.counter("ombrelian_gateway_streams_opened_total",
                                "Streams that carried a public request: announced for it with an "
                                "OPEN line, or ready ahead of it.")),
      failed_(telemetry.counter(
          "ombrelian_gateway_streams_failed_total",
          "Announced streams whose client opened no data connection in time (answered 502).")) {}

bool StreamOpener::mayGoNow(const Tunnel& tunnel, StreamAsk ask) const {
  if (ready_.waitingRequests(tunnel) >= rules_.mostWaiting) return false;
  return (ask.mayTakeReady && ready_.hasReady(tunnel)) || ready_.openRoom(tunnel) > 0;
}

asio::awaitable<bool> StreamOpener::waitForTurn(std::shared_ptr<Tunnel> tunnel, StreamAsk ask,
                                                std::string what) {
  const std::string refused = what + " for tunnel " + tunnel->subdomain;
  // A client that left the last stream that ended waiting without its data connection is not
  // opening them: its requests would only wait for nothing. One that is opening them, though
  // slower than a page's burst comes, gets the burst's requests in turn.
  if (!tunnel->ready.clientAnswers) {
    refusals_.note(Refusal::kWaitingStreams,
                   refused + ": too many requests wait for its client, which opens no data "
                             "connections, 503");
    co_return false;
  }
  if (tunnel->queuedRequests.size() >= rules_.mostQueued) {
    refusals_.note(Refusal::kQueuedRequests,
                   refused + ": its queue of requests waiting for their turn is full, 503");
    co_return false;
  }
  auto place = std::make_shared<QueuedRequest>(co_await asio::this_coro::executor);
  place->turn.expires_after(rules_.dataWait);
  tunnel->queuedRequests.push_back(place);
  for (;;) {
    (void)co_await place->turn.async_wait(kNoThrow);
    if (!place->given) {
      std::erase(tunnel->queuedRequests, place);
      refusals_.note(Refusal::kWaitingStreams,
                     refused + ": no turn came within the data wait, 503");
      co_return false;
    }
    if (tunnel->closed || !tunnel->ready.clientAnswers) {
      passTurn(*tunnel);  // the rest of the queue learns it at once, one after the other
      refusals_.note(Refusal::kWaitingStreams,
                     refused + ": its client left a stream without a data connection, 503");
      co_return false;
    }
    if (mayGoNow(*tunnel, ask)) co_return true;
    // A request that came while this turn was on its way took the place: wait for the next,
    // still first in line and within the same wait.
    place->given = false;
    tunnel->queuedRequests.push_front(place);
  }
}

void StreamOpener::passTurn(Tunnel& tunnel) {
  if (tunnel.queuedRequests.empty()) return;
  std::shared_ptr<QueuedRequest> next = std::move(tunnel.queuedRequests.front());
  tunnel.queuedRequests.pop_front();
  next->given = true;
  next->turn.cancel();
}

std::string StreamOpener::nextStreamName() { return "stream " + std::to_string(++started_); }

asio::awaitable<TunnelStream> StreamOpener::open(std::shared_ptr<Tunnel> tunnel, StreamAsk ask,
                                                 std::string what) {
  TunnelStream result;
  // Behind the queued ones, so that a burst is served in the order it came.
  const bool queued = !tunnel->queuedRequests.empty() || !mayGoNow(*tunnel, ask);
  if (queued) {
    const bool turnCame = co_await waitForTurn(tunnel, ask, what);
    if (!turnCame) {
      result.outcome = TunnelStream::Outcome::kTooManyWaiting;
      co_return result;
    }
  }
  result.name = nextStreamName() + " " + tunnel->subdomain;
  std::shared_ptr<PendingStream> stream;
  if (ask.mayTakeReady) stream = ready_.take(tunnel);
  result.wasReady = stream != nullptr;
  if (!stream) {
    // Announced before the refill's streams: a local server that serves one connection at a
    // time gets this request's connection first.
    stream = registry_.openStream(tunnel, co_await asio::this_coro::executor);
    noteOpened(tunnel->ready.window, stream->opened);
    stream->wake.expires_after(rules_.dataWait);
  }
  ++opened_;
  // A request that found no stream ready, or one still on its way, asks for one more.
  if (ask.refillsReady) ready_.refill(tunnel, !stream->data);
  // Cancelled by pairing or by the tunnel's end; a ready stream's timer runs from its OPEN.
  if (!stream->data) {
    (void)co_await stream->wake.async_wait(kNoThrow);
    // A ready stream's own watch notes how it came; a request's own stream is noted here, and
    // the ready streams that the window held back follow it, for the burst's next requests.
    if (!result.wasReady) ready_.arrived(tunnel, *stream, ask.refillsReady);
  } else {
    if (!tunnel->closed) ready_.noteWait(*tunnel, true);
    // A queued request that found a ready stream paired waits for nothing: the place its turn
    // gave it goes on to the next, else the queue would wait for an end that never comes.
    if (queued) passTurn(*tunnel);
  }
  if (stream->data) {
    result.outcome = TunnelStream::Outcome::kOpened;
    result.stream = std::move(stream);
    co_return result;
  }
  registry_.dropStream(*tunnel, stream->id);
  ++failed_;
  result.outcome = TunnelStream::Outcome::kNoDataConnection;
  co_return result;
}

}  // namespace gateway
