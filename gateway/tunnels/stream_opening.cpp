#include "tunnels/stream_opening.h"

#include <asio/this_coro.hpp>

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

std::string StreamOpener::nextStreamName() { return "stream " + std::to_string(++started_); }

asio::awaitable<TunnelStream> StreamOpener::open(std::shared_ptr<Tunnel> tunnel, StreamAsk ask,
                                                 std::string what) {
  TunnelStream result;
  if (ready_.waitingRequests(*tunnel) >= rules_.mostWaiting) {
    refusals_.note(Refusal::kWaitingStreams, what + " for tunnel " + tunnel->subdomain +
                                                 ": too many requests wait for its client, 503");
    result.outcome = TunnelStream::Outcome::kTooManyWaiting;
    co_return result;
  }
  result.name = nextStreamName() + " " + tunnel->subdomain;
  std::shared_ptr<PendingStream> stream;
  if (ask.mayTakeReady) stream = ready_.take(tunnel);
  result.wasReady = stream != nullptr;
  if (!stream) {
    // Announced before the refill's streams: a local server that serves one connection at a
    // time gets this request's connection first.
    stream = registry_.openStream(tunnel, co_await asio::this_coro::executor);
    stream->wake.expires_after(rules_.dataWait);
  }
  ++opened_;
  // A request that found no stream ready, or one still on its way, asks for one more.
  if (ask.refillsReady) ready_.refill(tunnel, !stream->data);
  // Cancelled by pairing or by the tunnel's end; a ready stream's timer runs from its OPEN.
  if (!stream->data) (void)co_await stream->wake.async_wait(kNoThrow);
  if (!tunnel->closed) ready_.noteWait(*tunnel, stream->data.has_value());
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
