// The TLS stream as a visitor's secure channel: its copies and its end.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <optional>

#include "common/copy_chunk.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "limits/deadline.h"
#include "tls/tls_bulk_copy.h"
#include "tls/tls_stream.h"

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

asio::awaitable<void> closeWithNotify(std::shared_ptr<TlsStream> tls) {
  tcp::socket& socket = tls->socket();
  {
    Deadline deadline(socket, kCloseNotifyWait);
    (void)co_await tls->sendCloseNotify();  // ending anyway
  }
  endConnection(socket);
}

}  // namespace

void TlsStream::end() {
  if (!socket_.is_open()) return;
  asio::error_code ignored;
  socket_.cancel(ignored);  // a read still waiting on the visitor lets go first
  asio::co_spawn(get_executor(), closeWithNotify(shared_from_this()), asio::detached);
}

asio::awaitable<CopyEnd> TlsStream::copyOut(tcp::socket& to, uint64_t& moved, uint64_t limit) {
  uint64_t left = limit;
  std::optional<CopyChunk> chunk;  // held only while bytes flow
  while (left > 0) {
    if (!chunk && !hasBufferedInput()) {
      auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) co_return CopyEnd{errorFrom(waited), false};
    }
    if (!chunk) chunk.emplace();
    // One read takes every whole record the TLS layer holds, and what one receive adds to them.
    auto [readError, filled] =
        co_await readSome(asio::buffer(chunk->data(), capped(left, CopyChunk::kSize)));
    left -= left == kNoCopyLimit ? 0 : filled;
    if (filled > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(chunk->data(), filled), kNoThrow);
      moved += written;
      if (writeError) co_return CopyEnd{errorFrom(writeError), true};
    }
    if (readError) co_return readFailed(readError);
    if (!hasBufferedInput()) chunk.reset();
  }
  co_return CopyEnd{};
}

asio::awaitable<CopyEnd> TlsStream::copyIn(tcp::socket& from, uint64_t& moved, uint64_t limit) {
  co_return co_await copyToTls(from, *this, moved, limit);
}

}  // namespace gateway
