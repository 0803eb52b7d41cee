#include "tls/tls_handshake.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "common/net.h"
#include "common/no_throw.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// Between the caller's thread and a handshake thread, each touching it in turn: the handshake
// thread fills it, then posts its completion to the caller's thread.
struct Handover {
  explicit Handover(asio::any_io_executor caller) : callerExecutor(caller), done(caller, 1) {
    result.failed = asio::error::operation_aborted;  // what a handshake dropped unfinished says
  }
  ~Handover() {
    if (ssl) SSL_free(ssl);
  }
  asio::any_io_executor callerExecutor;
  asio::experimental::channel<void(asio::error_code, bool)> done;  // the caller's side only
  HandshakeDone result;                                            // but for its stream
  std::optional<tcp::socket> socket;  // on the caller's executor, once handed back
  SSL* ssl = nullptr;
};

std::string askedName(TlsStream& stream) {
  const char* asked = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  return asked ? asked : "";
}

// The handshake where the stream is; ends the connection when it fails.
asio::awaitable<HandshakeDone> handshakeHere(std::shared_ptr<TlsStream> stream,
                                             std::chrono::milliseconds limit) {
  HandshakeDone done;
  {
    Deadline deadline(stream->socket(), limit);
    done.failed = co_await stream->handshake();
    done.timedOut = deadline.expired();
  }
  done.asked = askedName(*stream);
  if (done.failed || done.timedOut) {
    endConnection(stream->socket());  // the alert, if any, has been sent
    co_return done;
  }
  done.stream = std::move(stream);
  co_return done;
}

// The handshake thread's last word, also when its task is dropped with its thread's context.
struct CompleteOnExit {
  std::shared_ptr<Handover> handover;
  ~CompleteOnExit() {
    asio::post(handover->callerExecutor,
               [handover = handover] { handover->done.try_send(asio::error_code(), true); });
  }
};

asio::awaitable<void> handshakeThere(std::shared_ptr<Handover> handover, tcp::socket socket,
                                     SSL_CTX* context, std::chrono::milliseconds limit) {
  CompleteOnExit completion{handover};
  HandshakeDone done =
      co_await handshakeHere(std::make_shared<TlsStream>(std::move(socket), context), limit);
  if (done.stream) {
    asio::error_code ec;
    const tcp::endpoint local = done.stream->socket().local_endpoint(ec);
    const tcp::socket::native_handle_type descriptor = done.stream->socket().release(ec);
    if (!ec) {
      handover->socket.emplace(handover->callerExecutor);
      handover->socket->assign(local.protocol(), descriptor, ec);
    }
    if (ec) {
      done.failed = ec;
      handover->socket.reset();
    } else {
      handover->ssl = done.stream->releaseSsl();
    }
    done.stream.reset();
  }
  handover->result = std::move(done);
}

}  // namespace

asio::awaitable<HandshakeDone> handshakeTls(std::shared_ptr<TlsSide> side, tcp::socket socket,
                                            std::chrono::milliseconds limit) {
  SSL_CTX* context = side->context().native_handle();
  std::optional<asio::any_io_executor> elsewhere = side->nextHandshakeThread();
  if (!elsewhere) {
    auto stream = std::make_shared<TlsStream>(std::move(socket), context);
    HandshakeDone here = co_await handshakeHere(std::move(stream), limit);
    co_return here;
  }
  auto handover = std::make_shared<Handover>(co_await asio::this_coro::executor);
  // The socket moves to the handshake thread's executor: registered there from here, then
  // handed over with the task that uses it.
  asio::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  const tcp::socket::native_handle_type descriptor = socket.release(ec);
  if (ec) co_return HandshakeDone{nullptr, ec, false, ""};
  tcp::socket there(*elsewhere);
  there.assign(local.protocol(), descriptor, ec);
  if (ec) co_return HandshakeDone{nullptr, ec, false, ""};
  asio::co_spawn(*elsewhere, handshakeThere(handover, std::move(there), context, limit),
                 asio::detached);
  (void)co_await handover->done.async_receive(kNoThrow);
  HandshakeDone done = std::move(handover->result);
  if (handover->ssl) {
    done.stream = std::make_shared<TlsStream>(std::move(*handover->socket), handover->ssl);
    done.stream->setCipherThreads(side->threads());
    handover->ssl = nullptr;
  }
  co_return done;
}

}  // namespace gateway
