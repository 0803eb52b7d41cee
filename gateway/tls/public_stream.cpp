#include "tls/public_stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "common/copy_chunk.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// How long a close_notify may take to leave; a visitor that reads nothing loses it.
constexpr auto kCloseNotifyWait = std::chrono::seconds(2);

// A visitor that ends without a close_notify ends as cleanly as one that sends it: browsers do,
// and every message on the connection has been framed by its own length.
bool isCleanEnd(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

CopyEnd readFailed(const asio::error_code& ec) {
  if (isCleanEnd(ec)) return {};
  return {errorFrom(ec), false};
}

uint64_t capped(uint64_t left, size_t n) { return left < n ? left : n; }

asio::awaitable<void> sendCloseNotify(std::shared_ptr<TlsStream> tls) {
  tcp::socket& socket = tls->socket();
  {
    Deadline deadline(socket, kCloseNotifyWait);
    (void)co_await tls->sendCloseNotify();  // ending anyway
  }
  endConnection(socket);
}

// Puts a socket that others read and write with asio's operations into non-blocking mode for
// the copy's own reads, and back as it was when the copy ends.
class NonBlockingWhileCopying {
 public:
  explicit NonBlockingWhileCopying(tcp::socket& socket)
      : socket_(socket), wasNonBlocking_(socket.non_blocking()) {
    asio::error_code ignored;  // fails only for a closed socket, whose reads fail as well
    socket_.non_blocking(true, ignored);
  }
  ~NonBlockingWhileCopying() {
    asio::error_code ignored;
    if (socket_.is_open()) socket_.non_blocking(wasNonBlocking_, ignored);
  }
  NonBlockingWhileCopying(const NonBlockingWhileCopying&) = delete;
  NonBlockingWhileCopying& operator=(const NonBlockingWhileCopying&) = delete;

 private:
  tcp::socket& socket_;
  bool wasNonBlocking_;
};

}  // namespace

void PublicStream::end() {
  if (auto* plain = std::get_if<tcp::socket>(&v_)) {
    endConnection(*plain);
    return;
  }
  std::shared_ptr<TlsStream> stream = std::get<1>(v_);
  if (!stream->socket().is_open()) return;
  asio::error_code ignored;
  stream->socket().cancel(ignored);  // a read still waiting on the visitor lets go first
  asio::co_spawn(stream->get_executor(), sendCloseNotify(stream), asio::detached);
}

asio::awaitable<CopyEnd> copyStream(PublicStream& from, tcp::socket& to, uint64_t& moved,
                                    uint64_t limit) {
  if (!from.isTls()) co_return co_await ::copyStream(from.socket(), to, moved, limit);
  TlsStream& tls = *from.tls();
  uint64_t left = limit;
  std::optional<CopyChunk> chunk;  // held only while bytes flow
  while (left > 0) {
    if (!chunk && !tls.hasBufferedInput()) {
      auto [waited] = co_await tls.socket().async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) co_return CopyEnd{errorFrom(waited), false};
    }
    if (!chunk) chunk.emplace();
    // One read takes every whole record the TLS layer holds, and what one receive adds to them.
    auto [readError, filled] =
        co_await tls.readSome(asio::buffer(chunk->data(), capped(left, CopyChunk::kSize)));
    left -= left == kNoCopyLimit ? 0 : filled;
    if (filled > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(chunk->data(), filled), kNoThrow);
      moved += written;
      if (writeError) co_return CopyEnd{errorFrom(writeError), true};
    }
    if (readError) co_return readFailed(readError);
    if (!tls.hasBufferedInput()) chunk.reset();
  }
  co_return CopyEnd{};
}

asio::awaitable<CopyEnd> copyStream(tcp::socket& from, PublicStream& to, uint64_t& moved,
                                    uint64_t limit) {
  if (!to.isTls()) co_return co_await ::copyStream(from, to.socket(), moved, limit);
  TlsStream& tls = *to.tls();
  // While bytes flow, the next read is tried at once; only one that finds nothing waits.
  NonBlockingWhileCopying nonBlocking(from);
  uint64_t left = limit;
  std::optional<CopyChunk> chunk;  // held only while bytes flow
  while (left > 0) {
    if (!chunk) {
      auto [waited] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) co_return CopyEnd{errorFrom(waited), false};
      chunk.emplace();
    }
    asio::error_code readError;
    const size_t n = from.read_some(asio::buffer(chunk->data(), capped(left, CopyChunk::kSize)),
                                    readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
      chunk.reset();
      continue;
    }
    left -= left == kNoCopyLimit ? 0 : n;
    if (n > 0) {
      // Sent before the next read: a visitor that reads slowly holds this copy back, and the
      // data side with it.
      auto [writeError, written] = co_await tls.writeAll(asio::buffer(chunk->data(), n));
      moved += written;
      if (writeError) co_return CopyEnd{errorFrom(writeError), true};
    }
    if (readError) co_return readFailed(readError);
    // Neither the read nor a write that the system took at once waits: without this turn, a
    // download whose two sides never block would keep every other connection of this thread
    // waiting until it ends.
    (void)co_await asio::post(from.get_executor(), kNoThrow);
  }
  co_return CopyEnd{};
}

}  // namespace gateway
