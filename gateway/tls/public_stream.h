// A visitor's connection as the public side reads and writes it: a plain TCP socket, or TLS over
// one (tls/tls_stream). Both are asio streams, so the head reader, the exchange and the raw relay
// carry either unchanged; the plain one keeps its splice copies. The stream's owner ends it, once.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <variant>

#include "common/stream_copy.h"
#include "tls/tls_stream.h"

namespace gateway {

class PublicStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit PublicStream(asio::ip::tcp::socket plain) : v_(std::move(plain)) {}
  // A TLS connection, its handshake done (tls/tls_handshake).
  explicit PublicStream(std::shared_ptr<TlsStream> tls) : v_(std::move(tls)) {}

  executor_type get_executor() { return socket().get_executor(); }
  // The TCP connection under it, for deadlines, waits and options; never written to directly.
  asio::ip::tcp::socket& socket() {
    if (auto* plain = std::get_if<asio::ip::tcp::socket>(&v_)) return *plain;
    return std::get<1>(v_)->socket();
  }
  TlsStream* tls() { return isTls() ? std::get<1>(v_).get() : nullptr; }
  bool isTls() const { return v_.index() == 1; }
  // True when bytes the visitor sent have been received but not read yet, inside the TLS
  // layer, where a wait on the socket would not see them.
  bool hasBufferedInput() const { return isTls() && std::get<1>(v_)->hasBufferedInput(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (auto* plain = std::get_if<asio::ip::tcp::socket>(&v_))
            plain->async_read_some(b, std::move(handler));
          else
            std::get<1>(v_)->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (auto* plain = std::get_if<asio::ip::tcp::socket>(&v_))
            plain->async_write_some(b, std::move(handler));
          else
            std::get<1>(v_)->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  // Ends the connection that is done with: the visitor reads everything written so far, then
  // its end. Over TLS that end is a close_notify first, sent by a short task of its own (bounded
  // in time) that keeps the TLS state alive until it is out.
  void end();

 private:
  std::variant<asio::ip::tcp::socket, std::shared_ptr<TlsStream>> v_;
};

// The copies of the public side, as common/stream_copy's copyStream promises them: through the
// splice copy for a plain connection; from a TLS visitor several records at a time, and to one
// through tls/tls_bulk_copy, whose bulk is encrypted on a TLS thread.
asio::awaitable<CopyEnd> copyStream(PublicStream& from, asio::ip::tcp::socket& to, uint64_t& moved,
                                    uint64_t limit = kNoCopyLimit);
asio::awaitable<CopyEnd> copyStream(asio::ip::tcp::socket& from, PublicStream& to, uint64_t& moved,
                                    uint64_t limit = kNoCopyLimit);

}  // namespace gateway
