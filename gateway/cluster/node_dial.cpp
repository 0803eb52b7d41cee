#include "cluster/node_dial.h"

#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <string_view>

#include "cluster/node_auth.h"
#include "common/display_text.h"
#include "common/line_reader.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "common/platform.h"
#include "common/trim.h"
#include "core/secrets.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kMostLine = 4096;
// The listener's answer: its proof line ("OK" or "NO" and 64 hex digits), then a refusal's
// status and reason, which the listener keeps short.
constexpr size_t kMostAnswerLine = 256;
constexpr size_t kMostReasonShown = 160;
constexpr char kUnreachable[] = "the node that holds it cannot be reached: ";
constexpr char kNotANode[] = "the node that holds it did not answer as a node of this cluster";
constexpr char kRefusedUnsaid[] = "the node that holds it refused without saying why";
constexpr char kClosedBeforeConnect[] = "its connection was closed before it was made";

// A refusal's status as a visitor gets it: one of the few a listener sends, else 502.
int fixedStatus(std::string_view text) {
  if (text == "404") return 404;
  if (text == "503") return 503;
  return 502;
}

bool isPortNumber(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         text.find_first_not_of("0123456789") == std::string::npos && std::stoi(text) <= 65535;
}

// Connects the caller's socket to the node at `address` within `limit`. Between the check that
// the socket is still open and the connect's start nothing waits, so a close by its owner is
// never undone by a reopen.
asio::awaitable<Status> connectNode(tcp::socket& socket, const std::string& address,
                                    std::chrono::milliseconds limit) {
  Result<HostPort> split = splitAddress(address);
  if (!split.ok()) co_return split.error();
  asio::error_code notNumeric;
  const asio::ip::address host = asio::ip::make_address(split.value().host, notNumeric);
  if (notNumeric || !isPortNumber(split.value().port)) {
    Result<tcp::socket> connected = co_await connectTcp(address, limit);
    if (!connected.ok()) co_return connected.error();
    if (!socket.is_open()) {
      closeQuietly(connected.value());
      co_return Error{kClosedBeforeConnect};
    }
    socket = std::move(connected.value());
    co_return std::nullopt;
  }
  if (!socket.is_open()) co_return Error{kClosedBeforeConnect};
  const tcp::endpoint endpoint(host, static_cast<unsigned short>(std::stoi(split.value().port)));
  asio::error_code ec;
  socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return errorFrom("connect " + address, ec);
  Deadline connectLimit(socket, limit);
  auto [connectError] = co_await socket.async_connect(endpoint, kNoThrow);
  if (connectLimit.expired())
    co_return Error{"connect " + address + ": timed out after " + std::to_string(limit.count()) +
                    " ms"};
  if (connectError) co_return errorFrom("connect " + address, connectError);
  tuneSocket(socket);
  co_return std::nullopt;
}

// "<status> <reason>" of a proven refusal, as the visitor's page and the log may show it.
void takeRefusal(const std::string& line, NodeReply& reply) {
  const std::string_view text = trimLine(line);
  const size_t space = text.find(' ');
  reply.status = fixedStatus(text.substr(0, space));
  const std::string_view reason =
      space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  reply.reason = reason.empty() ? kRefusedUnsaid : displaySafe(reason.substr(0, kMostReasonShown));
}

}  // namespace

asio::awaitable<Result<NodeLine>> readNodeLine(tcp::socket& socket) {
  LineReader reader(socket, kMostLine, false);
  Result<std::string> line = co_await reader.readLine();
  if (!line.ok()) {
    if (reader.lineTooLong()) co_return Error{"a node-to-node line too long"};
    co_return line.error();
  }
  // The buffered bytes belong to the reader, which ends with this coroutine, so they are copied;
  // already taken off the socket, they would otherwise be lost to the stream.
  const asio::const_buffer rest = reader.takeBuffered();
  co_return NodeLine{std::move(line.value()),
                     std::string(static_cast<const char*>(rest.data()), rest.size())};
}

asio::awaitable<NodeReply> askNodeOver(tcp::socket& socket, NodeLink link, std::string address,
                                       std::string command, std::chrono::milliseconds answerWait) {
  NodeReply reply;
  const Status connected = co_await connectNode(socket, address, link.roundTripWait);
  if (connected) {
    reply.reason = kUnreachable + connected->text;
    co_return reply;
  }
  Deadline limit(socket, answerWait);
  Result<NodeLine> greeting = co_await readNodeLine(socket);
  std::optional<std::string> theirs;
  if (greeting.ok()) theirs = nodeGreetingNonce(greeting.value().line);
  if (!theirs) {
    reply.reason = kNotANode;
    co_return reply;
  }
  const std::string mine = newSecretId();
  const std::string line = composeNodeCommand(link.secret, *theirs, command, mine);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), kNoThrow);
  // Nothing the listener says is believed, nor read past its first line, before its proof.
  LineReader reader(socket, kMostAnswerLine, false);
  Result<std::string> verdictLine = Error{kEndOfStream};
  if (!ec) verdictLine = co_await reader.readLine();
  NodeVerdict verdict = NodeVerdict::kUnproven;
  if (verdictLine.ok())
    verdict = provenVerdict(link.secret, *theirs, command, mine, verdictLine.value());
  if (verdict == NodeVerdict::kAccepted) {
    const asio::const_buffer rest = reader.takeBuffered();
    reply.accepted = true;
    reply.early.assign(static_cast<const char*>(rest.data()), rest.size());
    co_return reply;
  }
  if (verdict == NodeVerdict::kUnproven) {
    reply.reason = kNotANode;
    co_return reply;
  }
  Result<std::string> refusal = co_await reader.readLine();
  if (refusal.ok()) {
    takeRefusal(refusal.value(), reply);
  } else {
    reply.reason = kRefusedUnsaid;
  }
  co_return reply;
}

asio::awaitable<NodeAnswer> askNode(NodeLink link, std::string address, std::string command) {
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ignored;
  socket.open(tcp::v4(), ignored);  // a failed open shows as the dial's error
  const std::chrono::milliseconds answerWait = link.dataWait + std::chrono::seconds(1);
  NodeReply reply = co_await askNodeOver(socket, link, address, command, answerWait);
  NodeAnswer answer;
  if (reply.accepted) {
    answer.stream.emplace(NodeStream{std::move(socket), std::move(reply.early)});
    co_return answer;
  }
  closeQuietly(socket);
  answer.status = reply.status;
  answer.reason = std::move(reply.reason);
  co_return answer;
}

}  // namespace gateway
