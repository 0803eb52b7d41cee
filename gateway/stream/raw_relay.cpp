#include "stream/raw_relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>

#include "common/net.h"
#include "common/no_throw.h"
#include "common/stream_copy.h"
#include "limits/idle_watch.h"

using asio::ip::tcp;

namespace gateway {

namespace {

struct Pair {  // shared by the relay and its request-side task
  Pair(std::shared_ptr<PublicConnection> v, tcp::socket d)
      : visitor(std::move(v)), dataSide(std::move(d)) {}
  std::shared_ptr<PublicConnection> visitor;  // kept alive here, closed by its owner
  tcp::socket dataSide;
  RelayCounts counts;
};

asio::awaitable<void> requestSide(std::shared_ptr<Pair> pair) {
  const CopyEnd end =
      co_await copyStream(pair->visitor->stream, pair->dataSide, pair->counts.toData);
  // A clean end of the public side's sending leaves the data side open for the answer; a failure
  // ends the answer's copy too.
  if (end.error) closeQuietly(pair->dataSide);
}

}  // namespace

asio::awaitable<RawRelayEnd> relayRaw(std::shared_ptr<PublicConnection> visitor,
                                      tcp::socket dataSide, std::string toData,
                                      std::string toPublic, std::chrono::milliseconds idleLimit) {
  auto pair = std::make_shared<Pair>(std::move(visitor), std::move(dataSide));
  VisitorStream& publicSide = pair->visitor->stream;
  // Ending the data side ends both copies: the answer's reads from it, and the request's writes
  // to it (a request side still reading the visitor ends when its owner closes it).
  IdleWatch idle(
      pair->dataSide.get_executor(), idleLimit,
      [p = pair.get()] { return p->counts.toData + p->counts.toPublic; },
      [p = pair.get()] { resetConnection(p->dataSide); });
  auto [headError, headWritten] =
      co_await asio::async_write(pair->dataSide, asio::buffer(toData), kNoThrow);
  pair->counts.toData += headWritten;
  if (!headError && !toPublic.empty()) {
    auto [early, earlyWritten] = co_await publicSide.writeAll(asio::buffer(toPublic));
    pair->counts.toPublic += earlyWritten;
    headError = early;
  }
  if (!headError) {
    toData = std::string();  // the head is not needed while the stream lives on
    asio::co_spawn(pair->dataSide.get_executor(), requestSide(pair), asio::detached);
    (void)co_await copyStream(pair->dataSide, publicSide, pair->counts.toPublic);
  }
  closeQuietly(pair->dataSide);  // the stream is over
  co_return RawRelayEnd{pair->counts, idle.expired()};
}

}  // namespace gateway
