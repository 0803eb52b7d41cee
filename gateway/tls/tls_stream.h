// A visitor's TLS connection: OpenSSL driven directly over the non-blocking TCP socket. Reads go
// from the socket straight into OpenSSL's read-ahead buffer, several records a system call;
// written records queue in outgoing blocks, held while bytes wait and sent a few records a
// system call. The stream owns the socket and the SSL object; its owner closes the socket.
//
// As the visitor's secure channel (stream/visitor_stream), its copies and its end are in
// tls/tls_channel.cpp.
//
// Everything runs on the relay thread but encryptAll, which a TLS thread runs for a bulk copy
// (tls/tls_bulk_copy) while the relay thread goes on sending and receiving. One lock keeps the
// SSL object to one thread at a time, another the outgoing queue, so that sending never waits
// for an encryption; only the relay thread sends. The SSL object's lock is taken first.
#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/compose.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>

#include "stream/visitor_stream.h"
#include "tls/bulk_bytes.h"
#include "tls/tls_threads.h"

namespace gateway {

// What an attempt on the TLS state needs before it can go on: nothing (it is over), or the socket.
enum class TlsWait { kNone, kReadable, kWritable };

class TlsStream : public SecureChannel, public std::enable_shared_from_this<TlsStream> {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  // A server side over `socket`, its handshake still to do; `context` may go once this is made.
  TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context);
  // Goes on with the connection of a stream whose SSL object was released, over its socket.
  TlsStream(asio::ip::tcp::socket socket, SSL* released);
  ~TlsStream() override;
  // Gives up the SSL object, its handshake done, to go on in another stream (on another
  // thread); this one is of no use after. Nothing may be waiting to be sent.
  SSL* releaseSsl();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  asio::ip::tcp::socket& socket() override { return socket_; }
  // For the handshake's callers and for tests, while no other thread uses the stream.
  SSL* native_handle() { return ssl_; }
  executor_type get_executor() { return socket_.get_executor(); }
  // True when bytes the visitor sent are inside the TLS layer, where a wait on the socket would
  // not see them (decrypted, or read ahead).
  bool hasBufferedInput() const override;

  // The threads a bulk copy may hand its encryption to; none by default.
  void setCipherThreads(std::shared_ptr<TlsThreads> threads) {
    cipherThreads_ = std::move(threads);
  }
  TlsThreads* cipherThreads() const { return cipherThreads_.get(); }
  // Encrypts all of `plain` into records queued behind what waits to be sent, sending nothing:
  // safe on another thread while the relay thread uses the stream. The error is OpenSSL's.
  asio::error_code encryptAll(asio::const_buffer plain);
  // Sends what is queued without blocking; true once nothing is left, false with `ec` clear
  // when the socket takes no more for now. An error is kept and ends the stream's next steps.
  bool sendOutgoing(asio::error_code& ec);
  // The bytes of the records that wait to be sent.
  size_t queuedBytes() const;

  // The server handshake, its last flight sent. Fails with OpenSSL's reason, or the socket's.
  asio::awaitable<asio::error_code> handshake();
  // At least one byte, or the end: asio::error::eof after a close_notify,
  // asio::ssl::error::stream_truncated after a bare close.
  asio::awaitable<Transfer> readSome(asio::mutable_buffer into) override;
  // All of `from`, once its records have been handed to the system.
  asio::awaitable<Transfer> writeAll(asio::const_buffer from) override;
  // From the visitor several records at a time; to the visitor through tls/tls_bulk_copy, whose
  // bulk is encrypted on a TLS thread.
  asio::awaitable<CopyEnd> copyOut(asio::ip::tcp::socket& to, uint64_t& moved,
                                   uint64_t limit) override;
  asio::awaitable<CopyEnd> copyIn(asio::ip::tcp::socket& from, uint64_t& moved,
                                  uint64_t limit) override;
  // A close_notify first, sent by a short task of its own (bounded in time) that keeps the
  // stream alive until it is out; then the TCP connection's end. The stream must be owned by a
  // shared_ptr.
  void end() override;
  uint64_t bytesSent() const override;
  // Sends a close_notify and whatever is still to go; does not wait for the visitor's.
  asio::awaitable<asio::error_code> sendCloseNotify();

  // The same as asio operations, for the head reader, the exchange and asio::async_write.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token);
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token);

  // The single steps the operations are made of; each says what it waits for, if anything.
  TlsWait readStep(asio::mutable_buffer into, asio::error_code& ec, size_t& n);
  struct WriteState {
    bool accepted = false;  // OpenSSL took the bytes; what is left is sending them
  };
  TlsWait writeStep(asio::const_buffer from, WriteState& state, asio::error_code& ec, size_t& n);

 private:
  friend struct TlsStreamBio;
  void attach();
  TlsWait handshakeStep(asio::error_code& ec);
  TlsWait shutdownStep(asio::error_code& ec);
  // What OpenSSL's call that returned `ret` waits for, or how it failed. Under the lock.
  TlsWait failedCall(int ret, asio::error_code& ec);
  template <typename Step>
  asio::awaitable<asio::error_code> drive(Step step);

  // The socket side of OpenSSL's I/O.
  int receive(char* into, size_t size, size_t* got);
  int enqueue(const char* from, size_t size, size_t* taken);

  // Records waiting to be sent, in order. A block the relay thread has begun to send gets
  // nothing more; the bytes before its end do not change, so they are sent outside the lock.
  struct OutgoingBlock {
    BulkBytes bytes;  // encryptAll's are kept for the next once sent (tls/bulk_bytes)
    size_t capacity = 0, start = 0, end = 0;
    bool sending = false;
  };
  static OutgoingBlock newBlock(size_t capacity);

  asio::ip::tcp::socket socket_;
  mutable std::mutex sslLock_;  // over the SSL object and what its calls use, down to broken_
  SSL* ssl_ = nullptr;
  OutgoingBlock* capture_ = nullptr;  // where encryptAll's records go, until it queues them
  size_t outgoingWanted_ = 0;  // what the write under way will need, for a block to fit it
  bool bulkReads_ = false;     // a full record has come: OpenSSL reads ahead more
  bool broken_ = false;        // OpenSSL failed: no close_notify can follow
  mutable std::mutex queueLock_;        // over the queue
  std::deque<OutgoingBlock> outgoing_;  // none while nothing waits: an idle connection holds none
  size_t queued_ = 0;                   // bytes in outgoing_ still to be sent
  uint64_t sent_ = 0;                   // bytes the socket has taken, all told
  // The socket's state, on the relay thread only.
  asio::error_code socketError_;  // what the socket last failed with
  bool receivedEnd_ = false;      // the visitor's side of the TCP connection has ended
  std::shared_ptr<TlsThreads> cipherThreads_;
};

// One asio operation over the steps: it completes through a post when its first step already
// finishes it, as asio's own operations do, and otherwise from the socket wait it needed.
template <typename Step>
class TlsOperation {
 public:
  TlsOperation(TlsStream& stream, Step step) : stream_(&stream), step_(std::move(step)) {}

  template <typename Self>
  void operator()(Self& self, asio::error_code waited = {}) {
    if (finished_) {
      self.complete(ec_, n_);
      return;
    }
    if (waited) {  // cancelled or closed by the owner: the stream is not touched again
      self.complete(waited, 0);
      return;
    }
    const TlsWait next = step_(*stream_, ec_, n_);
    if (next == TlsWait::kNone) {
      if (waitedOnce_) {
        self.complete(ec_, n_);
        return;
      }
      finished_ = true;
      asio::post(stream_->get_executor(), std::move(self));
      return;
    }
    waitedOnce_ = true;
    stream_->socket().async_wait(next == TlsWait::kReadable ? asio::socket_base::wait_read
                                                            : asio::socket_base::wait_write,
                                 std::move(self));
  }

 private:
  TlsStream* stream_;
  Step step_;
  asio::error_code ec_;
  size_t n_ = 0;
  bool waitedOnce_ = false, finished_ = false;
};

// The first buffer of a sequence that has room; an operation moves one buffer's worth at most.
template <typename Buffer, typename Buffers>
Buffer firstWithRoom(const Buffers& buffers) {
  for (auto at = asio::buffer_sequence_begin(buffers); at != asio::buffer_sequence_end(buffers);
       ++at) {
    Buffer buffer(*at);
    if (buffer.size() > 0) return buffer;
  }
  return Buffer();
}

template <typename Buffers, typename Token>
auto TlsStream::async_read_some(const Buffers& buffers, Token&& token) {
  asio::mutable_buffer into = firstWithRoom<asio::mutable_buffer>(buffers);
  auto step = [into](TlsStream& s, asio::error_code& ec, size_t& n) {
    return s.readStep(into, ec, n);
  };
  return asio::async_compose<Token, void(asio::error_code, size_t)>(
      TlsOperation<decltype(step)>(*this, step), token, socket_);
}

template <typename Buffers, typename Token>
auto TlsStream::async_write_some(const Buffers& buffers, Token&& token) {
  asio::const_buffer from = firstWithRoom<asio::const_buffer>(buffers);
  auto step = [from, state = WriteState{}](TlsStream& s, asio::error_code& ec,
                                           size_t& n) mutable {
    return s.writeStep(from, state, ec, n);
  };
  return asio::async_compose<Token, void(asio::error_code, size_t)>(
      TlsOperation<decltype(step)>(*this, step), token, socket_);
}

}  // namespace gateway
