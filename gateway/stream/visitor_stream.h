// A visitor's connection as the public side reads and writes it: a plain TCP socket, or a secure
// channel over one, which the tls room provides. The head reader, the exchange and the raw relay
// carry either unchanged, and know no TLS; the plain one keeps its splice copies. The stream's
// owner ends it, once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <tuple>
#include <variant>

#include "common/stream_copy.h"

namespace gateway {

using Transfer = std::tuple<asio::error_code, size_t>;

// An encrypted connection over a TCP socket, its handshake done: what tls/ makes of a visitor's
// connection. Used on the gateway's io_context thread.
class SecureChannel {
 public:
  virtual ~SecureChannel() = default;
  // The TCP connection under it, for deadlines, waits and options; never written to directly.
  virtual asio::ip::tcp::socket& socket() = 0;
  // True when bytes the visitor sent are inside the channel, where a wait on the socket would
  // not see them.
  virtual bool hasBufferedInput() const = 0;
  // At least one byte, or the end: asio::error::eof, or another error.
  virtual asio::awaitable<Transfer> readSome(asio::mutable_buffer into) = 0;
  // All of `from`, once it has been handed to the system.
  virtual asio::awaitable<Transfer> writeAll(asio::const_buffer from) = 0;
  // The copies of the visitor's side, as common/stream_copy's copyStream promises them: from
  // the visitor to `to`, and from `from` to the visitor.
  virtual asio::awaitable<CopyEnd> copyOut(asio::ip::tcp::socket& to, uint64_t& moved,
                                           uint64_t limit) = 0;
  virtual asio::awaitable<CopyEnd> copyIn(asio::ip::tcp::socket& from, uint64_t& moved,
                                          uint64_t limit) = 0;
  // Ends the connection: what was written reaches the visitor, then the channel's own end.
  virtual void end() = 0;
  // The bytes handed to the socket so far, the channel's own included: what shows that the
  // visitor takes what it is sent, where the plain bytes written are counted before they go.
  virtual uint64_t bytesSent() const = 0;
};

class VisitorStream {
 public:
  explicit VisitorStream(asio::ip::tcp::socket plain) : v_(std::move(plain)) {}
  explicit VisitorStream(std::shared_ptr<SecureChannel> secure) : v_(std::move(secure)) {}

  asio::ip::tcp::socket& socket() {
    if (auto* plain = std::get_if<asio::ip::tcp::socket>(&v_)) return *plain;
    return std::get<1>(v_)->socket();
  }
  bool isTls() const { return v_.index() == 1; }
  // True when bytes the visitor sent have been received but not read yet, inside the secure
  // channel, where a wait on the socket would not see them.
  bool hasBufferedInput() const { return isTls() && std::get<1>(v_)->hasBufferedInput(); }

  // At least one byte, or the end (asio::error::eof) or another error.
  asio::awaitable<Transfer> readSome(asio::mutable_buffer into);
  // All of `from`, or the error that stopped it and how much went.
  asio::awaitable<Transfer> writeAll(asio::const_buffer from);

  // Ends the connection that is done with: the visitor reads everything written so far, then
  // its end.
  void end();
  // Ends a connection that failed: the visitor gets a reset, and nothing still to be sent goes.
  void reset();
  // What a secure channel has handed to the socket so far; 0 for a plain connection, whose
  // bytes are handed to the socket as the writes and copies count them.
  uint64_t secureBytesSent() const { return isTls() ? std::get<1>(v_)->bytesSent() : 0; }

  // The secure channel, when there is one (for the copies).
  SecureChannel* secure() { return isTls() ? std::get<1>(v_).get() : nullptr; }

 private:
  std::variant<asio::ip::tcp::socket, std::shared_ptr<SecureChannel>> v_;
};

// The copies of the visitor's side, as common/stream_copy's copyStream promises them: through
// the splice copy for a plain connection, through the secure channel's own otherwise.
asio::awaitable<CopyEnd> copyStream(VisitorStream& from, asio::ip::tcp::socket& to, uint64_t& moved,
                                    uint64_t limit = kNoCopyLimit);
asio::awaitable<CopyEnd> copyStream(asio::ip::tcp::socket& from, VisitorStream& to, uint64_t& moved,
                                    uint64_t limit = kNoCopyLimit);

}  // namespace gateway
