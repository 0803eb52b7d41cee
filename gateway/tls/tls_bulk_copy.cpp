#include "tls/tls_bulk_copy.h"

#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <memory>
#include <optional>

#include "common/no_throw.h"
#include "tls/bulk_bytes.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// What one receive from the data side takes, and one encryption on a TLS thread. The trip there
// and back costs tens of microseconds on a virtual machine, the encryption of a chunk a hundred.
constexpr size_t kChunk = 256 * 1024;
// Chunks in hand at most: the one being encrypted there.
constexpr size_t kChunks = 1;
// The records queued or being made stay within one chunk's worth: the next chunk is received
// and encrypted only once the socket has taken every record before it. A visitor who stops
// reading then holds the copy back with one block of records queued, at most, where a second
// chunk encrypted ahead, to be sent while the first went out, would be stuck behind it. While
// one download waits for its encryption, the relay thread serves the other connections.
constexpr size_t kRecordsMost = 1;
// A chunk's records take a little more than the chunk: a header and a tag every 16 KiB.
constexpr size_t kChunkRecords = kChunk + kChunk / 64;
// A read that brought this much is bulk, worth the trip; a smaller one is encrypted here.
constexpr size_t kBulkLeast = 32 * 1024;

// Between the relay thread and a TLS thread: the relay thread posts the encryption of a chunk,
// goes on, and takes the completions in the order it posted them, all to one thread, which runs
// them in that order. The chunks are here so that a job dropped unrun still finds its bytes.
struct CipherJobs {
  explicit CipherJobs(asio::any_io_executor relayThread)
      : relay(relayThread), done(relayThread, kChunks) {}
  asio::any_io_executor relay;
  asio::experimental::channel<void(asio::error_code, bool)> done;  // the relay thread's only
  struct Chunk {
    BulkBytes bytes;  // held only while bytes flow
    size_t size = 0;  // received, to be encrypted
    // Set on the TLS thread, read on the relay thread once its completion has come.
    bool ran = false;
    asio::error_code failed;
  };
  Chunk chunks[kChunks];
};

// The TLS thread's last word on a chunk, also when its job is dropped unrun as the threads stop.
struct Finish {
  std::shared_ptr<CipherJobs> jobs;
  explicit Finish(std::shared_ptr<CipherJobs> j) : jobs(std::move(j)) {}
  Finish(Finish&&) = default;
  Finish& operator=(Finish&&) = delete;
  ~Finish() {
    if (!jobs) return;  // moved away
    asio::post(jobs->relay, [jobs = jobs] { jobs->done.try_send(asio::error_code(), true); });
  }
};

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

asio::awaitable<CopyEnd> copyToTls(tcp::socket& from, TlsStream& tls, uint64_t& moved,
                                   uint64_t limit) {
  // While bytes flow, the next read is tried at once; only one that finds nothing waits.
  NonBlockingWhileCopying nonBlocking(from);
  auto jobs = std::make_shared<CipherJobs>(from.get_executor());
  TlsThreads* threads = tls.cipherThreads();
  const size_t thread = threads ? threads->pick() : 0;  // one thread, so the jobs keep their order
  uint64_t left = limit;
  std::optional<CopyEnd> ended;   // how the data side ended, once it has
  std::optional<CopyEnd> failed;  // how sending failed, once it has
  // The chunks go round: [oldest, oldest + inFlight) are out there, the next one is free.
  size_t oldest = 0, inFlight = 0;
  auto nextFree = [&]() -> CipherJobs::Chunk& {
    return jobs->chunks[(oldest + inFlight) % kChunks];
  };

  // Receives into the next free chunk without waiting: what there is, up to the limit.
  auto receive = [&]() -> size_t {
    if (ended || left == 0) return 0;
    CipherJobs::Chunk& chunk = nextFree();
    if (!chunk.bytes) chunk.bytes = bulkBytes(kChunk);
    asio::error_code ec;
    const size_t n = from.read_some(
        asio::buffer(chunk.bytes.get(), static_cast<size_t>(std::min<uint64_t>(left, kChunk))),
        ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    if (ec == asio::error::eof)
      ended = CopyEnd{};
    else if (ec)
      ended = CopyEnd{errorFrom(ec), false};
    left -= left == kNoCopyLimit ? 0 : n;
    chunk.size = n;
    return n;
  };
  // Room for one more chunk's records beside those queued and those being made.
  auto roomForMore = [&] {
    return tls.queuedBytes() + (inFlight + 1) * kChunkRecords <= kRecordsMost * kChunkRecords;
  };

  while (!failed) {
    // A data side that its owner closed ends the copy, as the next read of it would: a wait for
    // the visitor begun after the close (behind a chunk that was out there) would not see it.
    if (!from.is_open()) {
      failed = CopyEnd{errorFrom(asio::error::bad_descriptor), false};
      break;
    }
    // What is queued goes out first, as much as the socket takes now.
    asio::error_code sendError;
    const bool sentAll = tls.sendOutgoing(sendError);
    if (sendError) {
      failed = CopyEnd{errorFrom(sendError), true};
      break;
    }
    // As many chunks as there are data, room and a thread for go to be encrypted there. Without
    // a thread, or for a small answer with nothing out there, a chunk is encrypted and sent here.
    while (inFlight < kChunks && roomForMore()) {
      std::optional<asio::any_io_executor> there;
      if (threads) there = threads->executorOf(thread);
      if (!there && inFlight > 0) break;  // the threads stopped: what is out there comes first
      const size_t n = receive();
      if (n == 0) break;
      CipherJobs::Chunk& chunk = nextFree();
      if (!there || (inFlight == 0 && n < kBulkLeast)) {
        auto [writeError, written] = co_await tls.writeAll(asio::buffer(chunk.bytes.get(), n));
        moved += written;
        if (writeError) co_return CopyEnd{errorFrom(writeError), true};
        // Neither the read nor a write that the system took at once waits: without this turn,
        // a download whose two sides never block would keep every other connection of this
        // thread waiting until it ends.
        (void)co_await asio::post(from.get_executor(), kNoThrow);
        continue;
      }
      chunk.ran = false;
      asio::post(*there, [finish = Finish(jobs), stream = &tls, at = &chunk] {
        at->failed = stream->encryptAll(asio::buffer(at->bytes.get(), at->size));
        at->ran = true;
      });
      ++inFlight;
    }
    if (inFlight > 0) {  // the oldest chunk's records, queued behind those before it
      (void)co_await jobs->done.async_receive(kNoThrow);
      CipherJobs::Chunk& chunk = jobs->chunks[oldest];
      oldest = (oldest + 1) % kChunks;
      --inFlight;
      if (chunk.ran && chunk.failed) {
        failed = CopyEnd{errorFrom(chunk.failed), true};
      } else if (chunk.ran) {
        moved += chunk.size;
      } else {  // the threads stopped before its turn: it is encrypted here, in its turn
        auto [writeError, written] =
            co_await tls.writeAll(asio::buffer(chunk.bytes.get(), chunk.size));
        moved += written;
        if (writeError) failed = CopyEnd{errorFrom(writeError), true};
      }
      continue;
    }
    if (!sentAll) {  // the visitor has yet to read what came before: no chunk is held meanwhile
      for (CipherJobs::Chunk& chunk : jobs->chunks) chunk.bytes.reset();
      auto [waited] = co_await tls.socket().async_wait(tcp::socket::wait_write, kNoThrow);
      if (waited) failed = CopyEnd{errorFrom(waited), true};
      continue;
    }
    if (ended || left == 0) co_return ended.value_or(CopyEnd{});
    // Nothing in hand, out there or queued: the copy waits for the data side, holding no chunk.
    for (CipherJobs::Chunk& chunk : jobs->chunks) chunk.bytes.reset();
    auto [waited] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
    if (waited) co_return CopyEnd{errorFrom(waited), false};
  }
  // The stream must outlive the jobs that use it: those out there come back first.
  for (; inFlight > 0; --inFlight) (void)co_await jobs->done.async_receive(kNoThrow);
  co_return *failed;
}

}  // namespace gateway
