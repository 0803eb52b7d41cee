#include "tls/public_stream.h"

#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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
// Records are at most 16 KiB of plain bytes: a read that got a whole one is likely followed by
// another already received, which joins it in the same write.
constexpr size_t kTlsRecord = 16 * 1024;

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

asio::awaitable<void> sendCloseNotify(std::shared_ptr<PublicStream::TlsStream> tls) {
  tcp::socket& socket = tls->next_layer();
  {
    Deadline deadline(socket, kCloseNotifyWait);
    // As if the visitor's close_notify had come: the shutdown then sends ours and returns,
    // without waiting for an answer the connection does not need.
    SSL_set_shutdown(tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
    (void)co_await tls->async_shutdown(kNoThrow);  // ending anyway
  }
  endConnection(socket);
}

}  // namespace

bool PublicStream::hasBufferedInput() {
  TlsStream* stream = tls();
  if (!stream) return false;
  SSL* ssl = stream->native_handle();
  return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

void PublicStream::end() {
  if (auto* plain = std::get_if<tcp::socket>(&v_)) {
    endConnection(*plain);
    return;
  }
  std::shared_ptr<TlsStream> stream = std::get<1>(v_);
  if (!stream->next_layer().is_open()) return;
  asio::error_code ignored;
  stream->next_layer().cancel(ignored);  // a read still waiting on the visitor lets go first
  asio::co_spawn(stream->get_executor(), sendCloseNotify(stream), asio::detached);
}

asio::awaitable<CopyEnd> copyStream(PublicStream& from, tcp::socket& to, uint64_t& moved,
                                    uint64_t limit) {
  if (!from.isTls()) co_return co_await ::copyStream(from.socket(), to, moved, limit);
  uint64_t left = limit;
  std::optional<CopyChunk> chunk;  // held only while bytes flow
  while (left > 0) {
    if (!chunk && !from.hasBufferedInput()) {
      auto [waited] = co_await from.socket().async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) co_return CopyEnd{errorFrom(waited), false};
    }
    if (!chunk) chunk.emplace();
    size_t filled = 0;
    asio::error_code readError;
    do {
      const size_t room = capped(left, CopyChunk::kSize - filled);
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(chunk->data() + filled, room), kNoThrow);
      filled += n;
      left -= left == kNoCopyLimit ? 0 : n;
      readError = ec;
    } while (!readError && left > 0 && from.hasBufferedInput() &&
             CopyChunk::kSize - filled >= kTlsRecord);
    if (filled > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(chunk->data(), filled), kNoThrow);
      moved += written;
      if (writeError) co_return CopyEnd{errorFrom(writeError), true};
    }
    if (readError) co_return readFailed(readError);
    if (!from.hasBufferedInput()) chunk.reset();
  }
  co_return CopyEnd{};
}

asio::awaitable<CopyEnd> copyStream(tcp::socket& from, PublicStream& to, uint64_t& moved,
                                    uint64_t limit) {
  if (!to.isTls()) co_return co_await ::copyStream(from, to.socket(), moved, limit);
  uint64_t left = limit;
  while (left > 0) {
    auto [waited] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
    if (waited) co_return CopyEnd{errorFrom(waited), false};
    CopyChunk chunk;  // held only while bytes flow
    auto [readError, n] = co_await from.async_read_some(
        asio::buffer(chunk.data(), capped(left, CopyChunk::kSize)), kNoThrow);
    left -= left == kNoCopyLimit ? 0 : n;
    if (n > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(chunk.data(), n), kNoThrow);
      moved += written;
      if (writeError) co_return CopyEnd{errorFrom(writeError), true};
    }
    if (readError) co_return readFailed(readError);
  }
  co_return CopyEnd{};
}

}  // namespace gateway
