#include "tls/tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <asio/ssl/error.hpp>
#include <cstring>

#include "common/no_throw.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// OpenSSL's read-ahead buffer, once a read has brought a full record: one receive then takes up
// to four. Before that it has OpenSSL's size, one record, as small requests need no more.
constexpr size_t kReadAhead = 64 * 1024;
constexpr size_t kRecord = 16 * 1024;
// One write hands OpenSSL at most this much, which becomes four full records; one block holds
// them with their headers and tags, and room for an alert besides. A smaller write takes a block
// its size. Beyond what encryptAll queues, the queue holds no more than one such block: OpenSSL
// is then told to wait until the socket takes some.
constexpr size_t kWriteMost = 64 * 1024;
constexpr size_t kRecordOverhead = 256;
constexpr size_t kOutgoingSize = kWriteMost + 4 * kRecordOverhead + 1024;
constexpr size_t kOutgoingLeast = 2048;

size_t blockFor(size_t plain) {
  const size_t records = plain / kRecord + 1;
  return std::max(plain + records * kRecordOverhead + 1024, kOutgoingLeast);
}

size_t outgoingFor(size_t plain) { return std::min(blockFor(plain), kOutgoingSize); }

}  // namespace

// OpenSSL's view of the stream: reads receive from the socket, writes queue into the outgoing
// buffer, which the stream sends itself.
struct TlsStreamBio {
  static TlsStream* streamOf(BIO* bio) { return static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* into, size_t size, size_t* got) {
    BIO_clear_retry_flags(bio);
    const int outcome = streamOf(bio)->receive(into, size, got);
    if (outcome < 0) BIO_set_retry_read(bio);
    return outcome > 0 ? 1 : 0;
  }
  static int write(BIO* bio, const char* from, size_t size, size_t* taken) {
    BIO_clear_retry_flags(bio);
    const int outcome = streamOf(bio)->enqueue(from, size, taken);
    if (outcome < 0) BIO_set_retry_write(bio);
    return outcome > 0 ? 1 : 0;
  }
  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:  // the stream sends the outgoing buffer when the call returns
        return 1;
      case BIO_CTRL_EOF:  // tells OpenSSL that a read of nothing was the visitor's end
        return streamOf(bio)->receivedEnd_ ? 1 : 0;
      case BIO_CTRL_WPENDING:
        return static_cast<long>(streamOf(bio)->queuedBytes());
      default:
        return 0;
    }
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream");
      BIO_meth_set_read_ex(m, &read);
      BIO_meth_set_write_ex(m, &write);
      BIO_meth_set_ctrl(m, &control);
      return m;
    }();
    return made;
  }
};

TlsStream::TlsStream(tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  BIO* bio = BIO_new(TlsStreamBio::method());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  attach();
}

TlsStream::TlsStream(tcp::socket socket, SSL* released)
    : socket_(std::move(socket)), ssl_(released) {
  attach();
}

void TlsStream::attach() {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);  // OpenSSL's reads and the sends must never block
  BIO_set_data(SSL_get_rbio(ssl_), this);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

SSL* TlsStream::releaseSsl() {
  SSL* released = ssl_;
  ssl_ = nullptr;
  return released;
}

int TlsStream::receive(char* into, size_t size, size_t* got) {
  if (receivedEnd_ || socketError_) return 0;
  asio::error_code ec;
  const size_t n = socket_.read_some(asio::buffer(into, size), ec);
  if (!ec) {
    *got = n;
    return 1;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) return -1;
  if (ec == asio::error::eof)
    receivedEnd_ = true;
  else
    socketError_ = ec;
  return 0;
}

TlsStream::OutgoingBlock TlsStream::newBlock(size_t capacity) {
  OutgoingBlock block;
  block.bytes = BulkBytes(new char[capacity]);
  block.capacity = capacity;
  return block;
}

// OpenSSL's writes, under the lock.
int TlsStream::enqueue(const char* from, size_t size, size_t* taken) {
  if (capture_) {  // encryptAll's own block, which no other thread sees yet: it takes everything
    if (capture_->capacity - capture_->end < size) {
      OutgoingBlock larger = newBlock(std::max(2 * capture_->capacity, capture_->end + size));
      std::memcpy(larger.bytes.get(), capture_->bytes.get(), capture_->end);
      larger.end = capture_->end;
      *capture_ = std::move(larger);
    }
    std::memcpy(capture_->bytes.get() + capture_->end, from, size);
    capture_->end += size;
    *taken = size;
    return 1;
  }
  std::lock_guard<std::mutex> queue(queueLock_);
  if (queued_ >= kOutgoingSize) return -1;
  if (outgoing_.empty() || outgoing_.back().sending ||
      outgoing_.back().capacity - outgoing_.back().end < size) {
    outgoing_.push_back(newBlock(std::max({outgoingWanted_, size, kOutgoingLeast})));
  }
  OutgoingBlock& tail = outgoing_.back();
  std::memcpy(tail.bytes.get() + tail.end, from, size);
  tail.end += size;
  queued_ += size;
  *taken = size;
  return 1;
}

bool TlsStream::hasBufferedInput() const {
  std::lock_guard<std::mutex> hold(sslLock_);
  return SSL_has_pending(ssl_) == 1;
}

size_t TlsStream::queuedBytes() const {
  std::lock_guard<std::mutex> hold(queueLock_);
  return queued_;
}

uint64_t TlsStream::bytesSent() const {
  std::lock_guard<std::mutex> hold(queueLock_);
  return sent_;
}

bool TlsStream::sendOutgoing(asio::error_code& ec) {
  std::unique_lock<std::mutex> hold(queueLock_);
  while (!outgoing_.empty()) {
    if (socketError_) {
      ec = socketError_;
      return false;
    }
    OutgoingBlock& head = outgoing_.front();  // stays where it is while others are queued
    head.sending = true;
    const char* from = head.bytes.get() + head.start;
    const size_t size = head.end - head.start;
    hold.unlock();
    asio::error_code sendError;
    const size_t sent = socket_.write_some(asio::buffer(from, size), sendError);
    hold.lock();
    head.start += sent;
    queued_ -= sent;
    sent_ += sent;
    if (head.start == head.end) outgoing_.pop_front();
    if (sendError == asio::error::would_block || sendError == asio::error::try_again) return false;
    if (sendError) socketError_ = sendError;
  }
  return true;
}

asio::error_code TlsStream::encryptAll(asio::const_buffer plain) {
  std::lock_guard<std::mutex> hold(sslLock_);
  OutgoingBlock records;
  records.capacity = std::max(blockFor(plain.size()), kBulkBytesKept);
  records.bytes = bulkBytes(records.capacity);
  capture_ = &records;
  asio::error_code ec;
  const char* from = static_cast<const char*>(plain.data());
  for (size_t done = 0; done < plain.size();) {
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(ssl_, from + done, plain.size() - done, &written) == 1) {
      done += written;
      continue;
    }
    // Its block takes every record, so only a broken state stops it; what the socket did is
    // for the relay thread to find when it sends.
    broken_ = true;
    const unsigned long code = ERR_get_error();
    ec = code ? asio::error_code(static_cast<int>(code), asio::error::get_ssl_category())
              : asio::error_code(asio::ssl::error::stream_truncated);
    ERR_clear_error();
    break;
  }
  capture_ = nullptr;
  if (records.end > 0) {
    std::lock_guard<std::mutex> queue(queueLock_);
    queued_ += records.end;
    outgoing_.push_back(std::move(records));
  }
  return ec;
}

TlsWait TlsStream::failedCall(int ret, asio::error_code& ec) {
  const int reason = SSL_get_error(ssl_, ret);
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      return TlsWait::kReadable;
    case SSL_ERROR_WANT_WRITE:
      return TlsWait::kWritable;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return TlsWait::kNone;
    case SSL_ERROR_SYSCALL:
      broken_ = true;
      ec = socketError_ ? socketError_ : asio::error_code(asio::ssl::error::stream_truncated);
      ERR_clear_error();
      return TlsWait::kNone;
    default: {
      broken_ = true;
      const unsigned long code = ERR_get_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else if (socketError_)
        ec = socketError_;
      else
        ec = asio::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      ERR_clear_error();
      return TlsWait::kNone;
    }
  }
}

// The steps hold the SSL object's lock over OpenSSL's calls, and let go of it to send.
TlsWait TlsStream::handshakeStep(asio::error_code& ec) {
  for (;;) {
    std::unique_lock<std::mutex> hold(sslLock_);
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    TlsWait next = ret == 1 ? TlsWait::kNone : failedCall(ret, ec);
    hold.unlock();
    if (ec) {
      asio::error_code ignored;
      (void)sendOutgoing(ignored);  // the alert that says why, if the socket takes it now
      return TlsWait::kNone;
    }
    // Every flight leaves before the handshake waits for the visitor's answer, or returns.
    if (!sendOutgoing(ec)) return ec ? TlsWait::kNone : TlsWait::kWritable;
    if (next != TlsWait::kWritable) return next;
  }
}

TlsWait TlsStream::readStep(asio::mutable_buffer into, asio::error_code& ec, size_t& n) {
  n = 0;
  char* at = static_cast<char*>(into.data());
  TlsWait next = TlsWait::kNone;
  std::unique_lock<std::mutex> hold(sslLock_);
  while (n < into.size()) {
    ERR_clear_error();
    size_t got = 0;
    const int ret = SSL_read_ex(ssl_, at + n, into.size() - n, &got);
    if (ret == 1) {
      n += got;
      if (got >= kRecord && !bulkReads_) {  // bytes in bulk: later receives take several records
        bulkReads_ = true;
        SSL_set_default_read_buffer_len(ssl_, kReadAhead);
      }
      if (SSL_has_pending(ssl_) != 1) break;  // the next read would ask the socket: later
      continue;
    }
    if (n > 0) {  // what stopped this read stops the next one too, which reports it
      ERR_clear_error();
      break;
    }
    next = failedCall(ret, ec);
    if (next == TlsWait::kWritable) {
      hold.unlock();
      const bool sent = sendOutgoing(ec);
      hold.lock();
      if (sent) {
        next = TlsWait::kNone;
        continue;
      }
      if (ec) return TlsWait::kNone;
    }
    break;
  }
  const bool answered = queuedBytes() > 0;
  hold.unlock();
  if (answered) {
    asio::error_code ignored;
    // What reading made OpenSSL answer (an alert, say), sent if the socket takes it now; a
    // write sends any rest.
    (void)sendOutgoing(ignored);
  }
  return next;
}

TlsWait TlsStream::writeStep(asio::const_buffer from, WriteState& state, asio::error_code& ec,
                             size_t& n) {
  while (!state.accepted) {
    if (!sendOutgoing(ec)) return ec ? TlsWait::kNone : TlsWait::kWritable;
    // The same size on every attempt, as OpenSSL wants for a write it has begun.
    const size_t size = std::min(from.size(), kWriteMost);
    if (size == 0) {
      n = 0;
      return TlsWait::kNone;
    }
    std::unique_lock<std::mutex> hold(sslLock_);
    ERR_clear_error();
    size_t written = 0;
    outgoingWanted_ = outgoingFor(size);
    const int ret = SSL_write_ex(ssl_, from.data(), size, &written);
    outgoingWanted_ = 0;
    if (ret == 1) {
      state.accepted = true;
      n = written;
      break;
    }
    const TlsWait next = failedCall(ret, ec);
    if (next != TlsWait::kWritable) return next;
  }
  if (!sendOutgoing(ec)) {
    if (!ec) return TlsWait::kWritable;
    n = 0;
  }
  return TlsWait::kNone;
}

TlsWait TlsStream::shutdownStep(asio::error_code& ec) {
  std::unique_lock<std::mutex> hold(sslLock_);
  if (!broken_ && !(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
    // As if the visitor's close_notify had come: the shutdown then sends ours and is over,
    // without waiting for an answer the connection does not need.
    SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    const int ret = SSL_shutdown(ssl_);
    if (ret < 0) {
      const TlsWait next = failedCall(ret, ec);
      if (next != TlsWait::kWritable) return TlsWait::kNone;
    }
  }
  hold.unlock();
  if (!sendOutgoing(ec)) return ec ? TlsWait::kNone : TlsWait::kWritable;
  return TlsWait::kNone;
}

template <typename Step>
asio::awaitable<asio::error_code> TlsStream::drive(Step step) {
  for (;;) {
    asio::error_code ec;
    const TlsWait next = step(ec);
    if (next == TlsWait::kNone) co_return ec;
    auto [waited] = co_await socket_.async_wait(
        next == TlsWait::kReadable ? tcp::socket::wait_read : tcp::socket::wait_write, kNoThrow);
    if (waited) co_return waited;
  }
}

asio::awaitable<asio::error_code> TlsStream::handshake() {
  co_return co_await drive([this](asio::error_code& ec) { return handshakeStep(ec); });
}

asio::awaitable<Transfer> TlsStream::readSome(asio::mutable_buffer into) {
  size_t n = 0;
  const asio::error_code ec =
      co_await drive([&](asio::error_code& e) { return readStep(into, e, n); });
  co_return Transfer{ec, n};
}

asio::awaitable<Transfer> TlsStream::writeAll(asio::const_buffer from) {
  size_t done = 0;
  while (done < from.size()) {
    WriteState state;
    size_t n = 0;
    const asio::error_code ec = co_await drive(
        [&](asio::error_code& e) { return writeStep(from + done, state, e, n); });
    done += n;
    if (ec) co_return Transfer{ec, done};
  }
  co_return Transfer{asio::error_code(), done};
}

asio::awaitable<asio::error_code> TlsStream::sendCloseNotify() {
  co_return co_await drive([this](asio::error_code& ec) { return shutdownStep(ec); });
}

}  // namespace gateway
