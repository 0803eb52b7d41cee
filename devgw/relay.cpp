#include "relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

#include "common/net.h"
#include "common/stream_copy.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Pair {  // shared by the relay and its request-side task
  Pair(tcp::socket p, tcp::socket d) : publicSide(std::move(p)), dataSide(std::move(d)) {}
  tcp::socket publicSide, dataSide;
  RelayCounts counts;
};

// Copies until the source ends (false) or a read or write fails (true).
asio::awaitable<bool> pump(tcp::socket& from, tcp::socket& to, uint64_t& count) {
  CopyEnd end = co_await copyStream(from, to, count);
  co_return end.error.has_value();
}

void closeBoth(Pair& pair) {
  asio::error_code ignored;
  pair.publicSide.shutdown(tcp::socket::shutdown_send, ignored);
  closeQuietly(pair.publicSide);
  closeQuietly(pair.dataSide);
}

asio::awaitable<void> requestSide(std::shared_ptr<Pair> pair) {
  const bool failed = co_await pump(pair->publicSide, pair->dataSide, pair->counts.toData);
  // A clean end of the public side's sending leaves the data side open for the answer.
  if (failed) closeBoth(*pair);
}

}  // namespace

asio::awaitable<RelayCounts> relayStream(tcp::socket publicSide, tcp::socket dataSide,
                                         std::string toData, std::string toPublic) {
  auto pair = std::make_shared<Pair>(std::move(publicSide), std::move(dataSide));
  auto [headError, headWritten] =
      co_await asio::async_write(pair->dataSide, asio::buffer(toData), kNoThrow);
  pair->counts.toData += headWritten;
  if (!headError && !toPublic.empty()) {
    auto [early, earlyWritten] =
        co_await asio::async_write(pair->publicSide, asio::buffer(toPublic), kNoThrow);
    pair->counts.toPublic += earlyWritten;
    headError = early;
  }
  if (headError) {
    closeBoth(*pair);
    co_return pair->counts;
  }
  toData = std::string();  // the head is not needed while the stream lives on
  asio::co_spawn(pair->publicSide.get_executor(), requestSide(pair), asio::detached);
  (void)co_await pump(pair->dataSide, pair->publicSide, pair->counts.toPublic);
  closeBoth(*pair);  // also what ends the request-side task
  co_return pair->counts;
}
