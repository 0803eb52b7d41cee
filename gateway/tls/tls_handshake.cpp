#include "tls/tls_handshake.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <optional>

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

struct MovedSocket {
  std::optional<tcp::socket> socket;  // on the new executor, when it worked
  asio::error_code failed;            // else why not
};

// Moves a connection to another executor's reactor. It is registered there before it is let go
// of here, so that a failure leaves it where it was, its owner's to close: a descriptor let go
// of first and then refused there (epoll_ctl fails for want of memory or of watches) would
// belong to nobody, open for good.
MovedSocket moveSocket(tcp::socket& socket, asio::any_io_executor to) {
  MovedSocket moved;
  const tcp::endpoint local = socket.local_endpoint(moved.failed);
  if (moved.failed) return moved;
  tcp::socket there(std::move(to));
  there.assign(local.protocol(), socket.native_handle(), moved.failed);
  if (moved.failed) return moved;
  (void)socket.release(moved.failed);
  if (moved.failed) {  // not on POSIX, where an open socket always lets go
    asio::error_code ignored;
    (void)there.release(ignored);  // the descriptor stays the old socket's alone
    return moved;
  }
  moved.socket.emplace(std::move(there));
  return moved;
}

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
    MovedSocket back = moveSocket(done.stream->socket(), handover->callerExecutor);
    if (back.socket) {
      handover->socket = std::move(back.socket);
      handover->ssl = done.stream->releaseSsl();
    } else {
      done.failed = back.failed;
      endConnection(done.stream->socket());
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
  MovedSocket there = moveSocket(socket, *elsewhere);
  if (!there.socket) {
    endConnection(socket);
    co_return HandshakeDone{nullptr, there.failed, false, ""};
  }
  asio::co_spawn(*elsewhere, handshakeThere(handover, std::move(*there.socket), context, limit),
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
