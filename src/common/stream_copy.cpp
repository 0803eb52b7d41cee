#include "common/stream_copy.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>

#include "common/copy_chunk.h"
#include "common/no_throw.h"
#include "common/splice_pipe.h"

using asio::ip::tcp;

namespace {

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

// What a copy may still read; kNoCopyLimit stands for no limit at all.
class Budget {
 public:
  explicit Budget(uint64_t limit) : left_(limit) {}
  bool spent() const { return left_ == 0; }
  size_t cap(size_t n) const { return left_ < n ? static_cast<size_t>(left_) : n; }
  void take(size_t n) {
    if (left_ != kNoCopyLimit) left_ -= n;
  }

 private:
  uint64_t left_;
};

// Reads into a pooled chunk and writes it on, until a read comes back short (the source is
// drained), the budget is spent or, with `stopWhenFull`, after the first full one. The chunk
// starts with `head`, bytes already read, which are written even when the read after them
// finds the end of the source, and at once when nothing more is there yet: a read would wait
// for bytes that may come only once the peer has had these (a message that filled the small
// first read exactly, and its answer).
asio::awaitable<Step> copyChunks(tcp::socket& from, tcp::socket& to, uint64_t& moved,
                                 bool stopWhenFull, Budget& budget, asio::const_buffer head = {}) {
  CopyChunk chunk;
  size_t filled = asio::buffer_copy(chunk.buffer(), head);
  for (;;) {
    asio::error_code unknown;  // (then the read finds out)
    const bool nothingYet = filled > 0 && from.available(unknown) == 0 && !unknown;
    const size_t room = nothingYet ? 0 : budget.cap(CopyChunk::kSize - filled);
    asio::error_code readError;
    if (room > 0) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(chunk.data() + filled, room), kNoThrow);
      readError = ec;
      budget.take(n);
      filled += n;
    }
    if (filled > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(chunk.data(), filled), kNoThrow);
      moved += written;
      if (writeError) co_return writeFailed(writeError);
    }
    if (readError) co_return readFailed(readError);
    if (budget.spent()) co_return Step{Next::kEnd};
    const bool full = filled == CopyChunk::kSize;
    filled = 0;
    if (!full) co_return Step{Next::kWait};
    if (stopWhenFull) co_return Step{Next::kBulk};
  }
}

// Moves bytes through the pipe until the source has nothing more for now or the budget is spent.
asio::awaitable<Step> spliceBurst(SplicePipe& pipe, tcp::socket& from, tcp::socket& to,
                                  uint64_t& moved, Budget& budget) {
  for (;;) {
    if (budget.spent()) co_return Step{Next::kEnd};
    const SplicePipe::Moved in = pipe.fill(from, budget.cap(SplicePipe::kMoveAtOnce));
    if (in.error == asio::error::would_block) co_return Step{Next::kWait};
    if (in.error == asio::error::operation_not_supported) co_return Step{Next::kRefused};
    if (in.error) co_return readFailed(in.error);
    if (in.bytes == 0) co_return Step{Next::kEnd};
    budget.take(in.bytes);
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

// One burst of bulk, `head` first: chunks, then the pipe where there is one. A coroutine of its
// own, so that its state is held only while bytes flow, not by every idle direction.
asio::awaitable<Step> copyBurst(tcp::socket& from, tcp::socket& to, uint64_t& moved,
                                bool mayUsePipe, Budget& budget, asio::const_buffer head) {
  Step step = co_await copyChunks(from, to, moved, mayUsePipe, budget, head);
  if (step.next != Next::kBulk) co_return step;
  std::optional<SplicePipe> pipe = pipeFor(from, to);
  if (!pipe) co_return co_await copyChunks(from, to, moved, false, budget);
  co_return co_await spliceBurst(*pipe, from, to, moved, budget);
}

}  // namespace

asio::awaitable<CopyEnd> copyStream(tcp::socket& from, tcp::socket& to, uint64_t& moved,
                                    uint64_t limit) {
  // Each burst starts with a read into this small buffer, without waiting for readiness first:
  // a read that finds nothing waits by itself, for no extra call to the poller, and the buffer,
  // part of the copy's own state, is all that an idle direction holds. Small messages, the
  // bulk of most streams, end there; more goes on in a chunk, and bulk through a pipe.
  std::array<char, kFirstRead> first;
  Budget budget(limit);
  bool mayUsePipe = true;
  bool readFirst = true;
  for (;;) {
    if (budget.spent()) co_return CopyEnd{};
    size_t n = 0;
    if (readFirst) {
      auto [readError, got] = co_await from.async_read_some(
          asio::buffer(first.data(), budget.cap(first.size())), kNoThrow);
      if (readError) co_return readFailed(readError).end;
      budget.take(got);
      n = got;
      if (n < first.size() || budget.spent()) {
        auto [writeError, written] =
            co_await asio::async_write(to, asio::buffer(first.data(), n), kNoThrow);
        moved += written;
        if (writeError) co_return writeFailed(writeError).end;
        continue;
      }
    }
    Step step = co_await copyBurst(from, to, moved, mayUsePipe, budget, asio::buffer(first.data(), n));
    if (step.next == Next::kEnd) co_return step.end;
    if (step.next == Next::kRefused) mayUsePipe = false;
    readFirst = step.next == Next::kWait;
  }
}
