/*
 * Dials another node, runs the handshake and turns its outcome into a NodeAnswer. The greeting's
 * nonce goes into the proof sent with the command, and a single reply line decides: a proven OK
 * yields the socket with the bytes read past that line. After any other outcome the answer has no
 * stream, only a status and a reason.
 */
#include "cluster/node_dial.h"

#include <asio/write.hpp>
#include <cstdlib>

#include "cluster/node_auth.h"
#include "common/line_reader.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "common/trim.h"
#include "core/secrets.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kMostLine = 4096;
constexpr char kRefusedKeyword[] = "NO ";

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

asio::awaitable<NodeAnswer> askNode(NodeLink link, std::string address, std::string command) {
  NodeAnswer answer;
  Result<tcp::socket> connected = co_await connectTcp(address, link.dataWait);
  if (!connected.ok()) {
    answer.reason = "the node that holds it cannot be reached: " + connected.error().text;
    co_return answer;
  }
  tcp::socket socket = std::move(connected.value());
  Result<NodeLine> reply = Error{kEndOfStream};
  bool proven = false;
  {
    // The other node may spend a whole data wait before it refuses. With the default of 10 s, the
    // 11 s here leave time for that refusal to arrive.
    Deadline limit(socket, link.dataWait + std::chrono::seconds(1));
    Result<NodeLine> greeting = co_await readNodeLine(socket);
    std::optional<std::string> theirs;
    if (greeting.ok()) theirs = nodeGreetingNonce(greeting.value().line);
    if (theirs) {
      const std::string mine = newSecretId();
      const std::string line = composeNodeCommand(link.secret, *theirs, command, mine);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), kNoThrow);
      if (!ec) reply = co_await readNodeLine(socket);
      if (reply.ok())
        proven = provenAcceptance(link.secret, *theirs, command, mine, reply.value().line);
    }
  }
  if (proven) {
    answer.stream.emplace(NodeStream{std::move(socket), std::move(reply.value().rest)});
    co_return answer;
  }
  closeQuietly(socket);
  if (reply.ok() && reply.value().line.rfind(kRefusedKeyword, 0) == 0) {
    const std::string rest = reply.value().line.substr(sizeof(kRefusedKeyword) - 1);
    // "NO 503 busy" gives 503 and "busy". Without a number atoi gives 0, which is out of range and
    // becomes 502.
    answer.status = std::atoi(rest.c_str());
    if (answer.status < 400 || answer.status > 599) answer.status = 502;
    const size_t space = rest.find(' ');
    answer.reason = space == std::string::npos ? "" : std::string(trimLine(rest.substr(space + 1)));
    co_return answer;
  }
  answer.reason = "the node that holds it did not answer as a node of this cluster";
  co_return answer;
}

}  // namespace gateway
