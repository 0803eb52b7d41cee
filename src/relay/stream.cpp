#include "relay/stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <map>
#include <memory>
#include <vector>

#include "common/line_reader.h"
#include "common/log.h"
#include "common/net.h"
#include "common/platform.h"
#include "common/stream_copy.h"
#include "protocol/messages.h"
#include "relay/request_row.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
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

// The handler's job on every return; the Stream itself may live on in a copy task.
struct CloseOnReturn {
  Stream& s;
  ~CloseOnReturn() {
    closeQuietly(s.data);
    closeQuietly(s.local);
  }
};

asio::awaitable<Status> writeAll(tcp::socket& to, asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(to, bytes, kNoThrow);
  if (ec) co_return errorFrom(ec);
  co_return std::nullopt;
}

// Copies until the source ends (none) or a read or write fails (the error): first what the
// reader buffered beyond its line, then the source connection directly, as bytes arrive.
asio::awaitable<Status> copyAll(LineReader& from, tcp::socket& source, tcp::socket& to) {
  while (from.buffered()) {
    Result<asio::const_buffer> bytes = co_await from.readSome();
    if (!bytes.ok()) co_return bytes.error();
    Status written = co_await writeAll(to, bytes.value());
    if (written) co_return written;
  }
  from.releaseBuffer();
  uint64_t moved = 0;  // only the gateway counts its bytes
  CopyEnd end = co_await copyStream(source, to, moved);
  co_return end.error;
}

// The addresses a name resolved to, kept for the run: every stream connects to the same two
// addresses, and resolving them anew for each would double the cost of a short stream. An entry
// is only a first try: when connecting over it fails, the name is resolved again and that answer
// decides, as if nothing had been kept.
asio::awaitable<Result<tcp::socket>> connectKnown(std::string address) {
  thread_local std::map<std::string, std::vector<tcp::endpoint>> known;
  if (auto entry = known.find(address); entry != known.end()) {
    Result<tcp::socket> socket = co_await connectEndpoints(address, entry->second);
    if (socket.ok()) co_return socket;
    known.erase(address);
  }
  Result<HostPort> target = splitAddress(address);
  if (!target.ok()) co_return target.error();
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(target.value().host, target.value().port, kNoThrow);
  if (ec) co_return errorFrom("resolve " + address, ec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return Error{"resolve " + address + ": no addresses"};
  Result<tcp::socket> socket = co_await connectEndpoints(address, endpoints);
  if (socket.ok()) known.insert_or_assign(address, std::move(endpoints));
  co_return socket;
}

enum class Direction { kToLocal, kToGateway };

asio::awaitable<void> copyTask(std::shared_ptr<Stream> s, Direction direction) {
  Status outcome;
  if (direction == Direction::kToLocal) {
    outcome = co_await copyAll(s->fromGateway, s->data, s->local);
    // A broken data connection (a reset, a peer gone) can carry no answer, and the local server
    // may wait for the rest of the request for ever: the stream ends now. A clean end of the
    // gateway's side still lets the first line of the answer through.
    if (outcome) {
      closeQuietly(s->data);
      closeQuietly(s->local);
    }
  } else {
    outcome = co_await copyAll(s->fromLocal, s->local, s->data);
  }
  s->done.try_send(asio::error_code{}, std::move(outcome));
}

}  // namespace

asio::awaitable<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress,
                                         std::string streamId) {
  Result<tcp::socket> toLocal = co_await connectKnown(localAddress);
  if (!toLocal.ok()) {
    logLine(kLocalConnectFailed + localAddress + ": " + toLocal.error().text + "\n");
    co_return;
  }
  Result<tcp::socket> toGateway = co_await connectKnown(gatewayAddress);
  if (!toGateway.ok()) {
    logLine(kGatewayConnectFailed + toGateway.error().text + "\n");
    closeQuietly(toLocal.value());
    co_return;
  }
  auto s = std::make_shared<Stream>(std::move(toLocal.value()), std::move(toGateway.value()));
  CloseOnReturn closer{*s};
  auto executor = s->local.get_executor();

  const std::string dataLine = composeData(streamId);
  (void)co_await writeAll(s->data, asio::buffer(dataLine));  // a failure shows in the next read

  Result<std::string> requestLine = co_await s->fromGateway.readLine();
  if (!requestLine.ok()) co_return;
  const RequestLine request = parseRequestLine(requestLine.value());
  Status passed = co_await writeAll(s->local, asio::buffer(requestLine.value()));
  if (passed) co_return;
  asio::co_spawn(executor, copyTask(s, Direction::kToLocal), asio::detached);

  Result<std::string> responseLine = co_await s->fromLocal.readLine();
  if (!responseLine.ok()) co_return;
  const std::string status = parseStatus(responseLine.value());
  writeStdout(formatRow(request, status));
  Status answered = co_await writeAll(s->data, asio::buffer(responseLine.value()));
  if (answered) co_return;
  asio::co_spawn(executor, copyTask(s, Direction::kToGateway), asio::detached);

  // Whichever direction ends first ends the stream; the result itself does not matter.
  (void)co_await s->done.async_receive(kNoThrow);
}
