#include "common/stream_copy.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>

#include "common/copy_chunk.h"
#include "common/splice_pipe.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kFirstRead = 256;

enum class Next {
  kWait,      // the source is drained for now
  kBulk,      // a whole chunk came at once: more is likely there
  kRefused,   // the system would not splice this socket; nothing was moved
  kEnd,       // the source ended or something failed: `status` tells which
};

struct Step {
  Next next;
  CopyEnd end = {};
};

Step readFailed(const std::error_code& ec) {
  Error failed = errorFrom(ec);
  if (isEndOfStream(failed)) return {Next::kEnd};
  return {Next::kEnd, {std::move(failed), false}};
}

Step writeFailed(const std::error_code& ec) { return {Next::kEnd, {errorFrom(ec), true}}; }

// Reads into a pooled chunk and writes it on, until a read comes back short (the source is
// drained) or, with `stopWhenFull`, after the first full one. The chunk starts with `head`, bytes
// already read.
asio::awaitable<Step> copyChunks(tcp::socket& from, tcp::socket& to, uint64_t& moved,
                                 bool stopWhenFull, asio::const_buffer head = {}) {
  CopyChunk chunk;
  size_t start = asio::buffer_copy(chunk.buffer(), head);
  for (;;) {
    auto [readError, n] =
        co_await from.async_read_some(asio::buffer(chunk.buffer() + start), kNoThrow);
    if (readError) co_return readFailed(readError);
    const size_t filled = start + n;
    start = 0;
    auto [writeError, written] =
        co_await asio::async_write(to, asio::buffer(chunk.data(), filled), kNoThrow);
    if (writeError) co_return writeFailed(writeError);
    moved += written;
    if (filled < CopyChunk::kSize) co_return Step{Next::kWait};
    if (stopWhenFull) co_return Step{Next::kBulk};
  }
}

// Moves bytes through the pipe until the source has nothing more for now.
asio::awaitable<Step> spliceBurst(SplicePipe& pipe, tcp::socket& from, tcp::socket& to,
                                  uint64_t& moved) {
  for (;;) {
    const SplicePipe::Moved in = pipe.fill(from);
    if (in.error == asio::error::would_block) co_return Step{Next::kWait};
    if (in.error == asio::error::operation_not_supported) co_return Step{Next::kRefused};
    if (in.error) co_return readFailed(in.error);
    if (in.bytes == 0) co_return Step{Next::kEnd};
    while (pipe.held()) {
      const SplicePipe::Moved out = pipe.drain(to);
      if (out.error == asio::error::would_block) {
        auto [waited] = co_await to.async_wait(tcp::socket::wait_write, kNoThrow);
        if (waited) co_return writeFailed(waited);
        continue;
      }
      if (out.error) co_return writeFailed(out.error);
      moved += out.bytes;
    }
  }
}

// The raw splice calls need both sockets in non-blocking mode, as asio keeps them once they
// have seen an asynchronous read or write; this covers a socket that has seen neither.
bool nonBlocking(tcp::socket& socket) {
  if (socket.native_non_blocking()) return true;
  asio::error_code ec;
  socket.native_non_blocking(true, ec);
  return !ec;
}

std::optional<SplicePipe> pipeFor(tcp::socket& from, tcp::socket& to) {
  if (!nonBlocking(from) || !nonBlocking(to)) return std::nullopt;
  return SplicePipe::take();
}

}  // namespace

asio::awaitable<CopyEnd> copyStream(tcp::socket& from, tcp::socket& to, uint64_t& moved) {
  // Each burst starts with a read into this small buffer, without waiting for readiness first:
  // a read that finds nothing waits by itself, for no extra call to the poller, and the buffer,
  // part of the copy's own state, is all that an idle direction holds. Small messages, the
  // bulk of most streams, end there; more goes on in a chunk, and bulk through a pipe.
  std::array<char, kFirstRead> first;
  bool mayUsePipe = true;
  bool readFirst = true;
  for (;;) {
    Step step{Next::kWait};
    if (readFirst) {
      auto [readError, n] = co_await from.async_read_some(asio::buffer(first), kNoThrow);
      if (readError) co_return readFailed(readError).end;
      if (n < first.size()) {
        auto [writeError, written] =
            co_await asio::async_write(to, asio::buffer(first.data(), n), kNoThrow);
        if (writeError) co_return writeFailed(writeError).end;
        moved += written;
        continue;
      }
      step = co_await copyChunks(from, to, moved, mayUsePipe, asio::buffer(first));
    } else {
      step = co_await copyChunks(from, to, moved, mayUsePipe);
    }
    if (step.next == Next::kBulk) {
      std::optional<SplicePipe> pipe = pipeFor(from, to);
      if (pipe) {
        step = co_await spliceBurst(*pipe, from, to, moved);
      } else {
        step = co_await copyChunks(from, to, moved, false);
      }
    }
    if (step.next == Next::kEnd) co_return step.end;
    if (step.next == Next::kRefused) mayUsePipe = false;
    readFirst = step.next == Next::kWait;
  }
}
