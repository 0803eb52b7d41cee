#include "relay/stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <memory>

#include "common/line_reader.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "common/platform.h"
#include "common/stream_copy.h"
#include "protocol/messages.h"
#include "relay/request_row.h"

using asio::ip::tcp;

namespace {

constexpr char kLocalConnectFailed[] = "Failed to connect to local server ";
constexpr char kGatewayConnectFailed[] = "Failed to connect to gateway data socket: ";

// Shared by the handler and its two copy tasks; kept alive by whichever finishes last.
struct Stream {
  Stream(tcp::socket l, tcp::socket d) : local(std::move(l)), data(std::move(d)) {}
  tcp::socket local, data;  // declared before the readers that refer to them
  LineReader fromGateway{data}, fromLocal{local};
  // Room for both copy results, so that neither copy ever waits to post.
  asio::experimental::channel<void(asio::error_code, Status)> done{local.get_executor(), 2};
};

// Closes both connections on every return, unless the stream was handed on.
struct CloseUnlessKept {
  Stream& s;
  bool kept = false;
  ~CloseUnlessKept() {
    if (kept) return;
    closeQuietly(s.data);
    closeQuietly(s.local);
  }
};

template <typename ConstBuffers>
asio::awaitable<Status> writeAll(tcp::socket& to, const ConstBuffers& bytes) {
  auto [ec, n] = co_await asio::async_write(to, bytes, kNoThrow);
  if (ec) co_return errorFrom(ec);
  co_return std::nullopt;
}

// Copies until the source ends or a read or write fails: first what the reader buffered beyond
// its line, then the source connection directly, as bytes arrive.
asio::awaitable<CopyEnd> copyAll(LineReader& from, tcp::socket& source, tcp::socket& to) {
  while (from.buffered()) {
    Result<asio::const_buffer> bytes = co_await from.readSome();
    if (!bytes.ok()) co_return CopyEnd{bytes.error(), false};
    Status written = co_await writeAll(to, bytes.value());
    if (written) co_return CopyEnd{*written, true};
  }
  from.releaseBuffer();
  uint64_t moved = 0;  // only the gateway counts its bytes
  co_return co_await copyStream(source, to, moved);
}

enum class Direction { kToLocal, kToGateway };

asio::awaitable<void> copyTask(std::shared_ptr<Stream> s, Direction direction) {
  if (direction == Direction::kToGateway) {
    CopyEnd end = co_await copyAll(s->fromLocal, s->local, s->data);
    s->done.try_send(asio::error_code{}, std::move(end.error));
    co_return;
  }
  CopyEnd end = co_await copyAll(s->fromGateway, s->data, s->local);
  if (end.writeFailed) {
    // The local server stopped taking the request, often right after answering it early (413,
    // 401, a redirect) and resetting. That answer is still on its way to the gateway, and the
    // local side is broken, so the answer's own end will end the stream: ending it here would
    // cut the answer off.
    co_return;
  }
  if (end.error) {
    // A broken data connection (a reset, a peer gone) can carry no answer, and the local server
    // may wait for the rest of the request for ever: the stream ends now. A clean end of the
    // gateway's side still lets the first line of the answer through.
    closeQuietly(s->data);
    closeQuietly(s->local);
  }
  s->done.try_send(asio::error_code{}, std::move(end.error));
}

// Connects both sides and passes the first line of each direction on, starting each copy after
// its line. Returns the stream once both copies run; on any failure before that, none, with both
// connections closed. A coroutine of its own, so that what the start needs is not held for as
// long as the stream lives.
asio::awaitable<std::shared_ptr<Stream>> startStream(std::string gatewayAddress,
                                                     std::string localAddress,
                                                     std::string streamId) {
  Result<tcp::socket> toLocal = co_await connectKnown(localAddress);
  if (!toLocal.ok()) {
    logLine(kLocalConnectFailed + localAddress + ": " + toLocal.error().text + "\n");
    co_return nullptr;
  }
  // Fast Open lets the DATA line below ride in the connection's SYN: the gateway pairs the stream
  // a round trip sooner.
  Result<tcp::socket> toGateway = co_await connectKnown(gatewayAddress, /*fastOpen=*/true);
  if (!toGateway.ok()) {
    logLine(kGatewayConnectFailed + toGateway.error().text + "\n");
    closeQuietly(toLocal.value());
    co_return nullptr;
  }
  auto s = std::make_shared<Stream>(std::move(toLocal.value()), std::move(toGateway.value()));
  CloseUnlessKept closer{*s};
  auto executor = s->local.get_executor();

  const std::string dataLine = composeData(streamId);
  (void)co_await writeAll(s->data, asio::buffer(dataLine));  // a failure shows in the next read

  Result<std::string> requestLine = co_await s->fromGateway.readLine();
  if (!requestLine.ok()) co_return nullptr;
  const RequestLine request = parseRequestLine(requestLine.value());
  // The line goes on together with whatever came behind it, in one write: one segment fewer
  // per stream in each direction.
  const std::array<asio::const_buffer, 2> requestStart{asio::buffer(requestLine.value()),
                                                       s->fromGateway.takeBuffered()};
  auto [passError, passed] = co_await asio::async_write(s->local, requestStart, kNoThrow);
  if (passError && passed < requestLine.value().size()) co_return nullptr;
  // Past the line, a failed write is one of the request's body, as if the copy had failed it:
  // the local server may have answered early and reset, and that answer must still come back.
  if (!passError) asio::co_spawn(executor, copyTask(s, Direction::kToLocal), asio::detached);

  Result<std::string> responseLine = co_await s->fromLocal.readLine();
  if (!responseLine.ok()) co_return nullptr;
  const std::string status = parseStatus(responseLine.value());
  writeStdout(formatRow(request, status));
  const std::array<asio::const_buffer, 2> answerStart{asio::buffer(responseLine.value()),
                                                      s->fromLocal.takeBuffered()};
  Status answered = co_await writeAll(s->data, answerStart);
  if (answered) co_return nullptr;
  asio::co_spawn(executor, copyTask(s, Direction::kToGateway), asio::detached);
  closer.kept = true;
  co_return s;
}

}  // namespace

asio::awaitable<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress,
                                         std::string streamId) {
  const std::shared_ptr<Stream> s = co_await startStream(
      std::move(gatewayAddress), std::move(localAddress), std::move(streamId));
  if (!s) co_return;
  // Whichever direction ends first ends the stream; the result itself does not matter.
  (void)co_await s->done.async_receive(kNoThrow);
  closeQuietly(s->data);
  closeQuietly(s->local);
}
