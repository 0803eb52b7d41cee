// A visitor's TLS connection: OpenSSL driven directly over the non-blocking TCP socket. Reads go
// from the socket straight into OpenSSL's read-ahead buffer, several records a system call;
// written records gather in one outgoing buffer, taken while bytes wait and sent a few records a
// system call. The stream owns the socket and the SSL object; its owner closes the socket.
#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/compose.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <memory>
#include <tuple>

namespace gateway {

// What an attempt on the TLS state needs before it can go on: nothing (it is over), or the socket.
enum class TlsWait { kNone, kReadable, kWritable };

class TlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using Transfer = std::tuple<asio::error_code, size_t>;

  // A server side over `socket`, its handshake still to do; `context` may go once this is made.
  TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context);
  // Goes on with the connection of a stream whose SSL object was released, over its socket.
  TlsStream(asio::ip::tcp::socket socket, SSL* released);
  ~TlsStream();
  // Gives up the SSL object, its handshake done, to go on in another stream (on another
  // thread); this one is of no use after. Nothing may be waiting to be sent.
  SSL* releaseSsl();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }
  executor_type get_executor() { return socket_.get_executor(); }
  // True when bytes the visitor sent are inside the TLS layer, where a wait on the socket would
  // not see them (decrypted, or read ahead).
  bool hasBufferedInput() const { return SSL_has_pending(ssl_) == 1; }

  // The server handshake, its last flight sent. Fails with OpenSSL's reason, or the socket's.
  asio::awaitable<asio::error_code> handshake();
  // At least one byte, or the end: asio::error::eof after a close_notify,
  // asio::ssl::error::stream_truncated after a bare close.
  asio::awaitable<Transfer> readSome(asio::mutable_buffer into);
  // All of `from`, once its records have been handed to the system.
  asio::awaitable<Transfer> writeAll(asio::const_buffer from);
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
  // What OpenSSL's call that returned `ret` waits for, or how it failed.
  TlsWait failedCall(int ret, asio::error_code& ec);
  // Sends what is waiting without blocking; true once nothing is left. An error is kept and ends
  // the stream's next steps.
  bool sendOutgoing(asio::error_code& ec);
  template <typename Step>
  asio::awaitable<asio::error_code> drive(Step step);

  // The socket side of OpenSSL's I/O.
  int receive(char* into, size_t size, size_t* got);
  int enqueue(const char* from, size_t size, size_t* taken);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> outgoing_;  // held only while records wait to be sent
  size_t outgoingCapacity_ = 0, outgoingStart_ = 0, outgoingEnd_ = 0;
  size_t outgoingWanted_ = 0;  // what the write under way will need, for a buffer to fit it
  bool bulkReads_ = false;     // a full record has come: OpenSSL reads ahead more
  asio::error_code socketError_;  // what the socket last failed with
  bool receivedEnd_ = false;      // the visitor's side of the TCP connection has ended
  bool broken_ = false;           // OpenSSL failed: no close_notify can follow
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
