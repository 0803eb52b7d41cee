// The admin listener in-process: what its metrics say after real traffic through a tunnel, the
// requests it answers and refuses, its bound on connections, and the address rule of -admin.
#include <cstdio>
#include <fstream>
#include <map>

#include "ports/admin_address.h"
#include "ports/admin_port.h"
#include "ports/metrics_text.h"
#include "command_line.h"
#include "gateway/gateway_fixture.h"

using namespace gateway;

namespace {

// Drives a gateway inside the test process and checks its admin listener by what a socket client
// reads back. The fixture asks for port 0, so the system picks a free one and admin() can name it
// only once start() has run. A traffic test scrapes, sends requests through a tunnel, scrapes
// again and compares the two parsed maps. Other tests use the listener's limits and timeouts, or
// skip the network and check the exposition text and the -admin address rule directly. Options are
// set before start().
struct AdminTest : GatewayTest {
  AdminTest() { options.adminAddress = "127.0.0.1:0"; }
  std::string admin() const { return "127.0.0.1:" + std::to_string(gateway->adminPort()); }
};

// The samples of a scrape, by their name and labels as written: `ombrelian_gateway_tunnels`,
// `ombrelian_gateway_requests_total{class="2xx"}`.
using Samples = std::map<std::string, uint64_t>;

// Turns a whole HTTP answer into a map by dropping the head at the first blank line and reading
// the rest line by line. An answer with no blank line gives an empty map. A repeated key keeps its
// last value, and a value that does not start as a number makes std::stoull throw.
Samples samplesOf(const std::string& answer) {
  Samples samples;
  const size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return samples;
  std::istringstream lines(answer.substr(body + 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space, because a label value may hold spaces itself. The line
    // `x{class="2xx"} 2` gives the key `x{class="2xx"}` and the value 2.
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stoull(line.substr(space + 1));
  }
  return samples;
}

asio::awaitable<std::string> scrape(std::string address) {
  co_return co_await httpExchange(address, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// A request through the tunnel whose client answers it with `answer`, written in two pieces cut
// at `cut` as a network may deliver it. Returns what the visitor got.
asio::awaitable<std::string> answeredRequest(GatewayTest& test, tcp::socket& control,
                                             std::string request, std::string answer, size_t cut) {
  // The order matters: the visitor must speak first, since its request is what makes the gateway
  // write the line with the stream id on the control connection. Only with that id can the data
  // connection name the stream it belongs to.
  tcp::socket user = co_await dial(test.publicSide());
  co_await writeText(user, request);
  const std::string open = co_await readLineRaw(control);
  std::smatch id;
  // EXPECT and not ASSERT inside these coroutines: a failed ASSERT runs a plain return, which a
  // coroutine may not contain.
  EXPECT_TRUE(std::regex_match(open, id, kStreamId)) << open;
  tcp::socket data = co_await dial(test.control());
  co_await writeText(data, "DATA " + id[1].str() + "\n");
  // The request must arrive byte for byte, and reading exactly its size leaves the connection open
  // for the answer to go back.
  EXPECT_EQ(co_await readExactly(data, request.size()), request);
  co_await writeText(data, answer.substr(0, cut));  // two segments: the socket sends at once
  co_await writeText(data, answer.substr(cut));
  // Closing ends the answer even when its Content-Length promises more, as in the case with 3 body
  // bytes out of 10. The visitor's read then runs to the end of its connection.
  data.close();
  co_return co_await readToEnd(user);
}

// Gives the growth of one counter between two scrapes. A key absent from a scrape counts as 0, so
// a labelled line that first appears after the traffic still has a difference. The subtraction is
// unsigned, so a counter that went down would show as a huge number.
uint64_t moved(const Samples& before, const Samples& after, const std::string& key) {
  const auto was = before.find(key);
  const auto is = after.find(key);
  return (is == after.end() ? 0 : is->second) - (was == before.end() ? 0 : was->second);
}

TEST_F(AdminTest, TrafficMovesEachFigureByExactlyWhatHappened) {
  start();
  Samples before, after;
  uint64_t toLocal = 0, toVisitor = 0;
  // The lambda is called on the spot, and its coroutine reaches the captured variables through the
  // lambda object. That temporary lives until the end of the whole statement, so it is still there
  // while run works.
  run([&]() -> asio::awaitable<void> {
    before = samplesOf(co_await scrape(admin()));
    // This connection must stay open until the second scrape: the tunnel lives as long as it does,
    // and the gauge is expected to read 1 then.
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    EXPECT_EQ(demo.answer, "SUCCESS demo\n");
    struct Case {
      std::string answer;
      size_t cut;  // where the network splits it: inside the status code, the head, the body
    };
    // A cut of 10 leaves `HTTP/1.1 2` in the first piece, and a cut of 9 ends just before the
    // status code. A status read from the first piece alone would be counted under the wrong class
    // or not at all.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 10},
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", 20},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnone", 40},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 9},
        // Its body cut off by the local server: the status still counts, as the gateway read it.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 30},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.answer);
      const std::string request =
          "GET /page HTTP/1.1\r\nHost: demo.localhost\r\nConnection: close\r\n\r\n";
      EXPECT_EQ(co_await answeredRequest(*this, demo.control, request, c.answer, c.cut), c.answer);
      // The expected byte totals grow only here, from these five exchanges. The DATA line, the
      // gateway's own refusals and the later request that no data connection takes up are not part
      // of them.
      toLocal += request.size();
      toVisitor += c.answer.size();
    }
    // The gateway's own refusals: no such tunnel, a framing it refuses, no data connection.
    const std::string nobody =
        co_await httpExchange(publicSide(), "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n");
    EXPECT_EQ(statusLineOf(nobody), "HTTP/1.1 404 Not Found");
    const std::string ambiguous =
        co_await httpExchange(publicSide(),
                              "POST / HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: "
                              "5\r\nContent-Length: 6\r\n\r\n");
    EXPECT_EQ(statusLineOf(ambiguous), "HTTP/1.1 400 Bad Request");
    // Written out by hand because answeredRequest would open the data connection. Here the stream
    // is opened and left alone until the gateway gives up on it, which makes it the one failed
    // stream.
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, "GET /late HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    const std::string open = co_await readLineRaw(demo.control);  // and never answered
    EXPECT_TRUE(std::regex_match(open, kStreamId)) << open;
    EXPECT_EQ(statusLineOf(co_await readToEnd(user)), "HTTP/1.1 502 Bad Gateway");
    after = samplesOf(co_await scrape(admin()));
  }());
  // Gauges are compared as they stand, while the counters below are compared by their growth.
  EXPECT_EQ(after["ombrelian_gateway_tunnels"], 1u);
  EXPECT_EQ(after["ombrelian_gateway_waiting_sessions"], 0u);
  EXPECT_EQ(after["ombrelian_gateway_waiting_streams"], 0u);
  // Public connections are 5 answered requests, 2 refused ones and the late one, 8 in all. Streams
  // leave out the two refused before a tunnel was asked, so 5 + 1 = 6.
  const std::pair<std::string, uint64_t> expected[] = {
      {"ombrelian_gateway_public_connections_accepted_total", 8},  // the scrapes are not public
      {"ombrelian_gateway_streams_opened_total", 6},
      {"ombrelian_gateway_streams_failed_total", 1},
      {"ombrelian_gateway_requests_total{class=\"1xx\"}", 0},
      {"ombrelian_gateway_requests_total{class=\"2xx\"}", 2},
      {"ombrelian_gateway_requests_total{class=\"3xx\"}", 1},
      {"ombrelian_gateway_requests_total{class=\"4xx\"}", 3},  // local 404, no tunnel, framing
      {"ombrelian_gateway_requests_total{class=\"5xx\"}", 2},  // local 500, no data connection
      {"ombrelian_gateway_relayed_bytes_total{direction=\"to_local\"}", toLocal},
      {"ombrelian_gateway_relayed_bytes_total{direction=\"to_visitor\"}", toVisitor},
      {"ombrelian_gateway_refusals_total{cause=\"no_such_tunnel\"}", 1},
      {"ombrelian_gateway_refusals_total{cause=\"framing\"}", 1},
  };
  for (const auto& [key, count] : expected) EXPECT_EQ(moved(before, after, key), count) << key;
}

TEST_F(AdminTest, TunnelsWaitingForTheBrowserAreWaitingSessions) {
  options.browserAuthorization = true;
  options.tokens = {"good"};
  start();
  run([&]() -> asio::awaitable<void> {
    // A listed token registers at once even with browser authorization on, so this tunnel counts
    // among the 3 but not among the 2 that wait. All three connections stay in scope until the
    // scrape, or their tunnels would go.
    Registered trusted = co_await registerWith(control(), "REGISTER a token=good\n");
    EXPECT_EQ(trusted.answer, "SUCCESS a\n");
    Registered first = co_await registerWith(control(), "REGISTER b\n");
    Registered second = co_await registerWith(control(), "REGISTER c\n");
    Samples now = samplesOf(co_await scrape(admin()));
    EXPECT_EQ(now["ombrelian_gateway_tunnels"], 3u);
    EXPECT_EQ(now["ombrelian_gateway_waiting_sessions"], 2u);
  }());
}

TEST_F(AdminTest, AnswersGetMetricsAndNothingElse) {
  start();
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?from=prometheus HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/ HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metricsx HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(70000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request.substr(0, 60));
      const std::string answer = co_await httpExchange(admin(), c.request);
      EXPECT_EQ(statusLineOf(answer), c.status);
      // The header checks below hold for the metrics page; refusals are compared by status line
      // alone.
      if (c.status != "HTTP/1.1 200 OK") continue;
      // Content-Length is checked against the bytes that really follow the blank line. The line
      // breaks around each header in the search keep it from matching part of another one.
      const size_t body = answer.find("\r\n\r\n") + 4;
      EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos);
      EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(answer.size() - body) + "\r\n"),
                std::string::npos);
      EXPECT_EQ(answer.back(), '\n');
    }
    // A head dripped a byte at a time, as a slow link may deliver it, gets the same answer.
    tcp::socket drip = co_await dial(admin());
    // The std::string drops the literal's closing zero byte, which a loop over the bare array
    // would send as well.
    for (const char c : std::string("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"))
      co_await writeText(drip, std::string(1, c));
    EXPECT_EQ(statusLineOf(co_await readToEnd(drip)), "HTTP/1.1 200 OK");
  }());
}

TEST_F(AdminTest, AHeadThatNeverEndsIsCutOffAtTheHeadWait) {
  options.headWait = std::chrono::milliseconds(200);
  start();
  run([&]() -> asio::awaitable<void> {
    tcp::socket slow = co_await dial(admin());
    co_await writeText(slow, "GET /metrics HTTP/1.1\r\n");
    EXPECT_EQ(statusLineOf(co_await readToEnd(slow)), "HTTP/1.1 408 Request Timeout");
  }());
}

TEST_F(AdminTest, ConnectionsPastItsBudgetGet503AndCountAsRefusals) {
  options.headWait = std::chrono::seconds(60);  // the silent ones stay for the whole test
  start();
  constexpr int kOver = 3;
  std::string answer;
  run([&]() -> asio::awaitable<void> {
    // Holding the sockets here keeps them open, since a socket closes when it is destroyed.
    std::vector<tcp::socket> silent;
    for (size_t i = 0; i < kMostAdminConnections; ++i) silent.push_back(co_await dial(admin()));
    // These connections send nothing, so the 503 must come from the count alone and not from
    // reading a request.
    for (int i = 0; i < kOver; ++i) {
      tcp::socket over = co_await dial(admin());
      EXPECT_EQ(statusLineOf(co_await readToEnd(over)), "HTTP/1.1 503 Service Unavailable");
    }
    for (tcp::socket& s : silent) s.close();
    // The places come free once the gateway sees the closes.
    for (int i = 0; i < 200 && statusLineOf(answer) != "HTTP/1.1 200 OK"; ++i) {
      co_await pause(std::chrono::milliseconds(10));
      answer = co_await scrape(admin());
    }
  }());
  ASSERT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
  Samples now = samplesOf(answer);
  const auto refused =
      now.find("ombrelian_gateway_refusals_total{cause=\"admin_connection_budget\"}");
  ASSERT_NE(refused, now.end()) << answer;
  EXPECT_GE(refused->second, static_cast<uint64_t>(kOver));  // and the retries' refusals
  EXPECT_EQ(now["ombrelian_gateway_public_connections_accepted_total"], 0u);
}

// promtool, Prometheus's own checker, reads the scrape after traffic of every kind as valid
// exposition text that follows the naming conventions.
TEST_F(AdminTest, PrometheusOwnCheckerAcceptsTheScrape) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  start();
  std::string answer;
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    (void)co_await httpExchange(publicSide(), "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n");
    (void)co_await httpExchange(publicSide(), "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'));
    (void)co_await answeredRequest(
        *this, demo.control, "GET / HTTP/1.1\r\nHost: demo.localhost\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 204 No Content\r\n\r\n", 12);
    answer = co_await scrape(admin());
  }());
  ASSERT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
  const std::string path = testing::TempDir() + "admin_scrape.txt";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before promtool opens it. Only the body is written, as the HTTP head is not exposition text.
  std::ofstream(path, std::ios::binary) << answer.substr(answer.find("\r\n\r\n") + 4);
  FILE* check = popen(("promtool check metrics < '" + path + "' 2>&1").c_str(), "r");
  ASSERT_NE(check, nullptr);
  std::string said;
  char buffer[512];
  // Reads to the end of the output before pclose, so that promtool is not cut off while it still
  // writes.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, check)) > 0;) said.append(buffer, n);
  const int status = pclose(check);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");  // promtool prints each lint problem it finds
  std::remove(path.c_str());
}

// Uses the plain fixture, which leaves the admin address unset.
TEST_F(GatewayTest, WithoutAdminThereIsNoAdminListener) {
  start();
  EXPECT_EQ(gateway->adminPort(), -1);
  EXPECT_EQ(gateway->listeningLine().find("admin"), std::string::npos) << gateway->listeningLine();
}

TEST_F(AdminTest, TheListeningLineNamesTheAdminAddress) {
  start();
  const std::string line = gateway->listeningLine();
  const std::string end = " admin 127.0.0.1:" + std::to_string(gateway->adminPort());
  ASSERT_GE(line.size(), end.size());
  EXPECT_EQ(line.substr(line.size() - end.size()), end);
}

// A cause is free text to the log; in the exposition it must stay one well-formed label value.
TEST(MetricsText, ACauseIsEscapedAsALabelValue) {
  Telemetry telemetry;
  telemetry.refusals.note(RefusalCause(Refusal::kTlsHandshake, "odd \"cause\"\\x\ny"),
                          "a refusal of an odd cause");
  const std::string text = metricsText(telemetry);
  // Spaces in the cause become underscores, while the quote, the backslash and the line feed get a
  // backslash escape.
  EXPECT_NE(text.find("\nombrelian_gateway_refusals_total{cause=\"TLS_handshake:_odd_\\\"cause\\\"\\\\x\\ny\"} 1\n"),
            std::string::npos)
      << text;
  // The first line has no line feed before it, which is the 1 added: three lines hold 3 line feeds
  // but only 2 line starts after one. A raw line feed in the cause would add one followed by `y`,
  // and the sums would differ.
  EXPECT_EQ(countOf(text, "\n"), countOf(text, "\nombrelian_gateway_") + countOf(text, "\n# ") + 1)
      << text;  // every line is a sample or a comment: the line feed did not break one
}

TEST(AdminAddress, OnlyALoopbackAddressIsAccepted) {
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:9180", true},   {"127.0.0.2:9180", true},  // all of 127.0.0.0/8
      {"[::1]:9180", true},       {"127.0.0.1:0", true},
      {"0.0.0.0:9180", false},    {"[::]:9180", false},  // every address
      {"198.18.0.1:9180", false}, {"[::ffff:127.0.0.1]:9180", false},
      {"localhost:9180", false},  {"example.com:9180", false},  // names are not looked up
      {"127.0.0.1", false},       {"::1:9180", false},          // no port; unbracketed IPv6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Status checked = checkAdminAddress(c.address);
    // A Status that tests true carries an error, so acceptance is its negation.
    EXPECT_EQ(!checked, c.accepted);
    if (checked) {
      EXPECT_NE(checked->text.find("-admin must be a loopback address"), std::string::npos);
      EXPECT_NE(checked->text.find("\"" + c.address + "\""), std::string::npos);
    }
  }
}

TEST(AdminAddress, TheCommandLineRefusesAPublicOneAndIsOffByDefault) {
  const Result<Settings> defaults = settingsFrom(gatewayFlags().parse({}), 1024);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().adminAddress, "");
  const Result<Settings> local = settingsFrom(gatewayFlags().parse({"-admin", "[::1]:9180"}), 1024);
  ASSERT_TRUE(local.ok()) << local.error().text;
  EXPECT_EQ(local.value().adminAddress, "[::1]:9180");
  // Refused while the settings are built, with no gateway started.
  const Result<Settings> open =
      settingsFrom(gatewayFlags().parse({"-admin", "0.0.0.0:9180"}), 1024);
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.error().text.find("-admin must be a loopback address"), std::string::npos);
}

}  // namespace
