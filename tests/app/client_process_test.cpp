// The built client run as a user would run it: what it prints where, and how it ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/loopback.h"
#include "support/process.h"

namespace {

std::string fromEnvironment(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? value : otherwise;
}

// The client under test: the one built beside this test, or another build of it named by
// TUNNEL_CLIENT (the Windows exe), started through TUNNEL_CLIENT_LAUNCHER when that is set (the
// Wine wrapper). TUNNEL_CLIENT_NAME is the path as that client sees it, TUNNEL_CLIENT_REFUSED
// its platform's text for a refused connection.
const std::string kClient = fromEnvironment("TUNNEL_CLIENT", CLIENT_BINARY);
const std::string kLauncher = fromEnvironment("TUNNEL_CLIENT_LAUNCHER", "");
const std::string kClientName = fromEnvironment("TUNNEL_CLIENT_NAME", kClient);
const std::string kRefused = fromEnvironment("TUNNEL_CLIENT_REFUSED", refusedText());

// Runs the client with these arguments (argv[0] is added).
ProcessResult runClient(std::vector<std::string> args) {
  args.insert(args.begin(), kClient);
  if (!kLauncher.empty()) args.insert(args.begin(), kLauncher);
  return runProcess(args);
}

// Peers that live on a thread of their own while the client process runs.
struct Peers {
  asio::io_context context;
  tcp::acceptor gateway = listenLoopback(context);
  tcp::acceptor local = listenLoopback(context);
  std::thread thread;

  void start() {
    thread = std::thread([this] { context.run_for(std::chrono::seconds(20)); });
  }
  // Stops the peers; what they recorded may be read after this.
  void join() {
    asio::post(context, [this] { context.stop(); });
    if (thread.joinable()) thread.join();
  }
  ~Peers() { join(); }
};

// A local server that answers every connection with a fixed page and closes.
asio::awaitable<void> serveLocal(tcp::acceptor& local) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<tcp::socket> peer = co_await acceptOne(local);
    if (!peer) co_return;
    asio::co_spawn(
        executor,
        [](tcp::socket s) -> asio::awaitable<void> {
          std::string line = co_await readLineRaw(s);
          if (line.empty()) co_return;  // the start-up probe
          // The whole head, so that closing sends a FIN: a reset with unread bytes may discard
          // the answer before the client reads it (Windows does).
          while (line != "\r\n" && !line.empty()) line = co_await readLineRaw(s);
          co_await writeText(s, "HTTP/1.1 404 Not Found\r\n\r\nnothing here");
          s.close();
        }(std::move(*peer)),
        asio::detached);
  }
}

TEST(ClientProcess, WithoutAPortPrintsTheUsageLines) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"-subdomain", "x"}}) {
    ProcessResult r = runClient(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, 34), "Ombrelian Developer Tunnel Client\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);
  }
}

TEST(ClientProcess, HelpAndParserErrorsGoToStandardError) {
  ProcessResult help = runClient({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.substr(0, 10 + kClientName.size()), "Usage of " + kClientName + ":");
  EXPECT_NE(help.err.find("  -token string\n    \tYour Ombrelian developer tunnel authtoken\n"),
            std::string::npos);

  ProcessResult bad = runClient({"-bogus", "3000"});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + help.err);

  ProcessResult missing = runClient({"-token"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.err, "flag needs an argument: -token\n" + help.err);

  // Arguments reach the parser as UTF-8 (on Windows from the wide command line).
  ProcessResult accented = runClient({"-na\xC3\xAFve", "3000"});
  EXPECT_EQ(accented.exitStatus, 2);
  EXPECT_EQ(accented.err, "flag provided but not defined: -na\xC3\xAFve\n" + help.err);
}

TEST(ClientProcess, RefusesToStartWithoutALocalServer) {
  const std::string closed = closedAddress();
  const std::string port = closed.substr(closed.rfind(':') + 1);
  ProcessResult r = runClient({"-gateway", "127.0.0.1:1", port});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "\033[31mError: No local server listening on localhost:" + port +
                       ". Start your server first.\033[0m\n");
  EXPECT_EQ(r.err, "");

  ProcessResult named = runClient({"no-such-service-name"});
  EXPECT_EQ(named.exitStatus, 1);
  EXPECT_EQ(named.out, "\033[31mError: No local server listening on "
                       "localhost:no-such-service-name. Start your server first.\033[0m\n");
}

TEST(ClientProcess, AnUnreachableGatewayIsFatal) {
  Peers peers;
  const std::string port = std::to_string(peers.local.local_endpoint().port());
  asio::co_spawn(peers.context, serveLocal(peers.local), asio::detached);
  peers.start();
  const std::string gateway = closedAddress();
  ProcessResult r = runClient({"-gateway", gateway, port});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "\033[36mConnecting to Ombrelian Tunnel Gateway at " + gateway +
                       "...\033[0m\n");
  EXPECT_EQ(maskTimeStamps(r.err),
            "<time> Failed to connect to gateway: connect " + gateway + ": " + kRefused + "\n");
}

TEST(ClientProcess, RegistersRelaysAndEndsWhenTheGatewayLeaves) {
  Peers peers;
  const std::string port = std::to_string(peers.local.local_endpoint().port());
  std::string registered, dataLine, answer;
  asio::co_spawn(peers.context, serveLocal(peers.local), asio::detached);
  asio::co_spawn(
      peers.context,
      [&]() -> asio::awaitable<void> {
        std::optional<tcp::socket> control = co_await acceptOne(peers.gateway);
        registered = co_await readLineRaw(*control);
        co_await writeText(*control, "SUCCESS demo\r\nOPEN st-1\n");
        std::optional<tcp::socket> data = co_await acceptOne(peers.gateway);
        dataLine = co_await readLineRaw(*data);
        co_await writeText(*data, "GET /missing HTTP/1.1\r\nHost: demo\r\n\r\n");
        answer = co_await readToEnd(*data);
        control->close();
      },
      asio::detached);
  peers.start();
  const std::string gateway = addressOf(peers.gateway);
  ProcessResult r = runClient({"-gateway", gateway, port, "-token", "ignored"});
  peers.join();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(registered, "REGISTER random\n");
  EXPECT_EQ(dataLine, "DATA st-1\n");
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\n\r\nnothing here");
  EXPECT_EQ(r.out,
            "\033[36mConnecting to Ombrelian Tunnel Gateway at " + gateway + "...\033[0m\n"
            "\033[H\033[2J"
            "\033[35m┌────────────────────────────────────────────────────────┐\033[0m\n"
            "\033[35m│              OMBRELIAN DEVELOPER TUNNEL                │\033[0m\n"
            "\033[35m└────────────────────────────────────────────────────────┘\033[0m\n"
            "\033[36mStatus\033[0m:       \033[32mOnline\033[0m\n"
            "\033[36mForwarding\033[0m:   \033[33mhttp://demo.localhost:8080\033[0m -> "
            "\033[32mhttp://localhost:" + port + "\033[0m\n"
            "\033[36mWeb Inspect\033[0m:  http://127.0.0.1:4040 (not implemented)\n"
            "\033[90m----------------------------------------------------------\033[0m\n"
            "\033[97mHTTP Requests:\033[0m\n"
            "\033[90mMethod  Path                                     Status\033[0m\n"
            "\033[32mGET    \033[0m /missing                                 "
            "\033[31m404 Not Found\033[0m\n");
  EXPECT_EQ(maskTimeStamps(r.err), "<time> \033[31mDisconnected from gateway: EOF\033[0m\n");
}

TEST(ClientProcess, ARefusedRegistrationIsFatal) {
  Peers peers;
  const std::string port = std::to_string(peers.local.local_endpoint().port());
  asio::co_spawn(peers.context, serveLocal(peers.local), asio::detached);
  asio::co_spawn(
      peers.context,
      [&]() -> asio::awaitable<void> {
        std::optional<tcp::socket> control = co_await acceptOne(peers.gateway);
        co_await readLineRaw(*control);
        co_await writeText(*control, "ERROR subdomain taken\n");
        co_await readToEnd(*control);
      },
      asio::detached);
  peers.start();
  ProcessResult r = runClient({"-gateway", addressOf(peers.gateway), port});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(maskTimeStamps(r.err),
            "<time> \033[31mRegistration failed: ERROR subdomain taken\033[0m\n");
}

}  // namespace
