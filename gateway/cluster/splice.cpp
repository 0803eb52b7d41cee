/*
 * Relays bytes between two sockets with one task per direction, both working on one shared object
 * that holds the sockets, the byte counts and the failure mark. Each task runs until its source
 * ends or something fails, then reports on a channel. The splice waits for both reports before it
 * returns the counts, and a guard object closes or resets the sockets according to the failure
 * mark.
 */
#include "cluster/splice.h"

#include <asio/experimental/channel.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>
#include <memory>

#include "common/net.h"
#include "common/no_throw.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kPieceSize = 16 * 1024;

struct Joined {  // shared by the splice and its two copy tasks
  Joined(tcp::socket x, tcp::socket y) : a(std::move(x)), b(std::move(y)) {}
  tcp::socket a, b;
  SpliceCounts counts;
  bool failed = false;
  // Declared after a, because its initializer takes the executor from that socket.
  asio::experimental::channel<void(asio::error_code, bool)> done{a.get_executor(), 2};
};

struct CloseOnReturn {  // the splice's job on every path
  Joined& j;
  ~CloseOnReturn() {
    if (j.failed) {
      resetConnection(j.a);
      resetConnection(j.b);
    } else {
      closeQuietly(j.a);
      closeQuietly(j.b);
    }
  }
};

asio::awaitable<void> copy(std::shared_ptr<Joined> j, bool aToB, std::string first) {
  tcp::socket& from = aToB ? j->a : j->b;
  tcp::socket& to = aToB ? j->b : j->a;
  uint64_t& counted = aToB ? j->counts.aToB : j->counts.bToA;
  bool ok = true;
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(first), kNoThrow);
    ok = !ec;
    counted += n;
  }
  std::string piece(kPieceSize, '\0');
  while (ok) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(piece), kNoThrow);
    // Bytes that were read are written out before the read's error is looked at, so none that
    // arrived are dropped.
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(piece.data(), n), kNoThrow);
      counted += written;
      if (wec) ok = false;
    }
    if (rec == asio::error::eof && ok) {
      asio::error_code ignored;
      // Only the sending half is closed, so the other copy can still read an answer from this
      // socket.
      to.shutdown(tcp::socket::shutdown_send, ignored);  // the end goes on as an end
      break;
    }
    if (rec) ok = false;
  }
  if (!ok) {
    j->failed = true;
    // A failure ends both directions at once: the other copy's read fails on the reset.
    resetConnection(j->a);
    resetConnection(j->b);
  }
  j->done.try_send(asio::error_code{}, ok);  // room for two: never waits
}

}  // namespace

asio::awaitable<SpliceCounts> splice(tcp::socket a, tcp::socket b, std::string toA,
                                     std::string toB) {
  auto j = std::make_shared<Joined>(std::move(a), std::move(b));
  CloseOnReturn closer{*j};
  auto executor = j->a.get_executor();
  // toB goes with the a-to-b copy, which writes it ahead of anything read from a.
  asio::co_spawn(executor, copy(j, true, std::move(toB)), asio::detached);
  asio::co_spawn(executor, copy(j, false, std::move(toA)), asio::detached);
  (void)co_await j->done.async_receive(kNoThrow);
  (void)co_await j->done.async_receive(kNoThrow);
  co_return j->counts;
}

}  // namespace gateway
