// The node-to-node link with its lines dripped, as a slow link hands them over: the listener
// reads a proven command split anywhere, and the dialler a greeting and an acceptance split
// anywhere; the bytes that came behind a line reach the stream, none lost or moved.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>

#include "cluster/cluster.h"
#include "cluster/node_auth.h"
#include "cluster/node_dial.h"
#include "ports/node_port.h"
#include "common/no_throw.h"
#include "support/loopback.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;

// Plays one end of the node link by hand over loopback and leaves the other to the code under
// test. Against the listener, the test dials, takes the nonce from the greeting, sends a proven
// DATA line and checks the acceptance; against the dialler, it greets, reads the command and
// answers while askNode runs. Both ends share one io_context, so they take turns at each co_await.
// Each loop pass builds its own context and sockets, and nothing carries over between piece sizes.
const std::string kSecret = "the cluster's secret";
const std::string kEarly = "GET /dripped HTTP/1.1\r\nHost: alpha.tunnel.test\r\n\r\n";
// Size 1 splits between any two bytes, 2 and 7 can put a line's end and the first bytes behind it
// in one piece, and 4096 leaves a short text whole.
const size_t kPieces[] = {1, 2, 7, 4096};

// Writes `text` `piece` bytes at a time, with a pause between, so that each piece is a read.
asio::awaitable<void> writeDripped(tcp::socket& socket, const std::string& text, size_t piece) {
  asio::steady_timer pause(socket.get_executor());
  // substr clamps the last piece: 50 bytes in sevens start at 0, 7, ... 49, and the last piece
  // holds one byte. A `piece` of 0 would never advance.
  for (size_t at = 0; at < text.size(); at += piece) {
    co_await writeText(socket, text.substr(at, piece));
    // The wait hands the thread to the reading coroutine; without it, pieces could pile up in the
    // socket and be read as one.
    pause.expires_after(1ms);
    (void)co_await pause.async_wait(kNoThrow);
  }
}

// The node-to-node port of a node of a cluster that is never started: the link needs only its
// secret.
std::shared_ptr<const NodePortServices> nodePort(asio::io_context& ctx,
                                                 const std::shared_ptr<Registry>& registry) {
  Settings settings;
  settings.cluster.nodeName = "g1";
  // Must equal the secret the test composes its command with, or the proof would not hold.
  settings.cluster.nodeSecret = kSecret;
  auto telemetry = std::make_shared<Telemetry>();
  auto ready = std::make_shared<ReadyStreams>(*registry, ReadyRules{});
  return std::make_shared<const NodePortServices>(NodePortServices{
      std::make_shared<const Settings>(settings), telemetry,
      std::make_shared<Cluster>(ctx.get_executor(), settings.cluster, 0ms), registry,
      std::make_shared<StreamOpener>(*registry, *ready, OpeningRules{}, *telemetry),
      std::make_shared<HandshakeQueue>(8), 10s});
}

TEST(NodeLinkDripped, TheListenerTakesADataConnectionWhoseLinesComeSplit) {
  for (size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    asio::io_context ctx;
    auto registry = std::make_shared<Registry>();
    std::shared_ptr<const NodePortServices> services = nodePort(ctx, registry);
    auto tunnel = std::make_shared<Tunnel>(tcp::socket(ctx));  // its OPEN lines go nowhere
    // An empty result means the name was reserved. The tunnel is reserved, then activated, and
    // only then asked for a stream.
    ASSERT_FALSE(registry->reserve(tunnel, "alpha").has_value());
    registry->activate(tunnel);
    std::shared_ptr<PendingStream> stream = registry->openStream(tunnel, ctx.get_executor());
    tcp::acceptor listener = listenLoopback(ctx);
    // The lambda is called here and its coroutine uses the captures through it; the temporary
    // lives until runToCompletion returns, which is long enough.
    runToCompletion(ctx, [&]() -> asio::awaitable<void> {
      tcp::socket otherNode(ctx);
      co_await otherNode.async_connect(listener.local_endpoint(), asio::use_awaitable);
      std::optional<tcp::socket> accepted = co_await acceptOne(listener);
      // Spawned, not awaited: the listener waits for a command that this same coroutine has yet to
      // send.
      asio::co_spawn(ctx, serveNodeConnection(services, std::move(*accepted), {}, nullptr),
                     asio::detached);
      std::optional<std::string> theirs = nodeGreetingNonce(co_await readLineRaw(otherNode));
      EXPECT_TRUE(theirs.has_value());
      // gtest's ASSERT macros use a plain return, which a coroutine can't have, so the check is an
      // EXPECT followed by co_return.
      if (!theirs) co_return;
      const std::string command = "DATA " + stream->id;
      // The proof is made for the nonce just read, so the line can't be composed before the
      // greeting has arrived.
      const std::string line = composeNodeCommand(kSecret, *theirs, command, "mine");
      co_await writeDripped(otherNode, line + kEarly, piece);
      const std::string acceptance = co_await readLineRaw(otherNode);
      EXPECT_TRUE(provenAcceptance(kSecret, *theirs, command, "mine", acceptance)) << acceptance;
      // Checked only after the acceptance was read, as waiting for that line lets the listener run
      // and attach the connection.
      EXPECT_TRUE(stream->data.has_value());
      if (!stream->data) co_return;
      // What came with the line is kept for the stream; the rest is still on the connection.
      const std::string rest =
          co_await readExactly(*stream->data, kEarly.size() - stream->fromData.size());
      // Only the joined bytes are compared, since the split varies: if 3 of the 50 came with the
      // line, the other 47 are read from the socket.
      EXPECT_EQ(stream->fromData + rest, kEarly);
    }());
  }
}

TEST(NodeLinkDripped, TheDiallerTakesAStreamWhoseGreetingAndAcceptanceComeSplit) {
  for (size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    asio::io_context ctx;
    tcp::acceptor listener = listenLoopback(ctx);
    // The node that holds the tunnel, dripping what it says.
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      std::optional<tcp::socket> dialler = co_await acceptOne(listener);
      if (!dialler) co_return;
      co_await writeDripped(*dialler, composeNodeGreeting("theirs"), piece);
      std::optional<NodeCommand> command = parseNodeCommand(co_await readLineRaw(*dialler));
      if (!command) co_return;
      // Sent as one text so that a piece can straddle the line's end. Reading to the end
      // afterwards keeps this socket open while the dialler takes the rest.
      co_await writeDripped(*dialler, composeNodeAcceptance(kSecret, "theirs", *command) + kEarly,
                            piece);
      (void)co_await readToEnd(*dialler);
    }, asio::detached);
    runToCompletion(ctx, [&]() -> asio::awaitable<void> {
      const NodeLink link{kSecret, 10s};
      NodeAnswer answer = co_await askNode(link, addressOf(listener), "OPEN alpha");
      EXPECT_TRUE(answer.stream.has_value()) << answer.reason;
      if (!answer.stream) co_return;
      const std::string rest =
          co_await readExactly(answer.stream->socket, kEarly.size() - answer.stream->early.size());
      EXPECT_EQ(answer.stream->early + rest, kEarly);
    }());
  }
}

}  // namespace
}  // namespace gateway

namespace gateway {
namespace {

// The first line of a listener's proven refusal, without the line of status and reason behind.
std::string refusalProof(const std::string& secret, const NodeCommand& command) {
  // The 502 and "x" are placeholders that are cut off below; the cases put their own status line
  // behind the proof, so they rely on the proof not covering it.
  const std::string lines = composeNodeRefusal(secret, "theirs", command, 502, "x");
  return lines.substr(0, lines.find('\n') + 1);
}

TEST(NodeLinkDripped, TheDiallerBelievesARefusalOnlyAfterTheListenersProof) {
  const std::string notANode = "the node that holds it did not answer as a node of this cluster";
  const std::string unsaid = "the node that holds it refused without saying why";
  struct Case {
    const char* what;
    std::function<std::string(const NodeCommand&)> answer;
    // What askNode must report, not what was sent: 418 and 200 both become 502, with their reasons
    // kept.
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"a refusal without a proof, as anyone at the address could send",
       [](const NodeCommand&) { return std::string("NO 404 gone\033[2J\n"); }, 502, notANode},
      {"a proven refusal",
       [](const NodeCommand& c) { return refusalProof(kSecret, c) + "404 no such tunnel\n"; }, 404,
       "no such tunnel"},
      {"a proven 503",
       [](const NodeCommand& c) { return refusalProof(kSecret, c) + "503 too many wait\r\n"; }, 503,
       "too many wait"},
      {"a status the listener never sends",
       [](const NodeCommand& c) { return refusalProof(kSecret, c) + "418 teapot\n"; }, 502,
       "teapot"},
      {"a success status",
       [](const NodeCommand& c) { return refusalProof(kSecret, c) + "200 fine\n"; }, 502, "fine"},
      {"control bytes in the reason",
       [](const NodeCommand& c) { return refusalProof(kSecret, c) + "404 red \033[31mtext\x85\n"; },
       404, "red \\x1b[31mtext\\x85"},
      {"no reason", [](const NodeCommand& c) { return refusalProof(kSecret, c) + "404\n"; }, 404,
       unsaid},
      {"a reason past the line's bound",
       [](const NodeCommand& c) {
         // The line is 305 bytes with its newline; its 404 is dropped along with the reason.
         return refusalProof(kSecret, c) + "404 " + std::string(300, 'r') + "\n";
       },
       502, unsaid},
      {"a refusal proven with another secret",
       [](const NodeCommand& c) {
         return refusalProof("another secret", c) + "404 no such tunnel\n";
       },
       502, notANode},
      {"the acceptance's proof under NO",
       [](const NodeCommand& c) {
         // Swaps the first three bytes for "NO " and keeps the rest, so a proof made for an
         // acceptance must not pass for a refusal.
         const std::string ok = composeNodeAcceptance(kSecret, "theirs", c);
         return "NO " + ok.substr(3) + "404 no such tunnel\n";
       },
       502, notANode},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      asio::io_context ctx;
      tcp::acceptor listener = listenLoopback(ctx);
      // The lambda is handed over uncalled, so co_spawn keeps it and its captures alive; what they
      // refer to lasts until the end of this loop pass.
      asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        std::optional<tcp::socket> dialler = co_await acceptOne(listener);
        if (!dialler) co_return;
        co_await writeDripped(*dialler, composeNodeGreeting("theirs"), piece);
        std::optional<NodeCommand> command = parseNodeCommand(co_await readLineRaw(*dialler));
        if (!command) co_return;
        co_await writeDripped(*dialler, c.answer(*command), piece);
        (void)co_await readToEnd(*dialler);
      }, asio::detached);
      runToCompletion(ctx, [&]() -> asio::awaitable<void> {
        const NodeLink link{kSecret, 10s};
        NodeAnswer answer = co_await askNode(link, addressOf(listener), "OPEN alpha");
        // Holds for the proven cases too: a refusal never yields a stream.
        EXPECT_FALSE(answer.stream.has_value());
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.reason);
      }());
    }
  }
}

}  // namespace
}  // namespace gateway
