// The store's answers as a network may deliver them: a fake store on loopback writes each answer
// a byte at a time, chunk sizes and object ends falling anywhere, and the client reads the same
// as from whole answers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "store/base64.h"
#include "store/etcd_client.h"
#include "common/no_throw.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Accepts one connection, reads one request head and body, and drips `answer` a byte per write.
asio::awaitable<void> dripOnce(tcp::acceptor& acceptor, std::string answer, std::string* asked) {
  // With kNoThrow a call hands its error code back as the first binding instead of throwing, so a
  // client that hangs up just ends this coroutine.
  auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
  if (ec) co_return;
  // Otherwise the kernel may gather the single bytes into larger segments, and the client would be
  // spared the cuts the tests are about.
  socket.set_option(tcp::no_delay(true));
  std::string request;
  // The read may take in bytes past the blank line, so asked holds the whole head and perhaps some
  // of the body. The tests search it for the request line only.
  auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                                  kNoThrow);
  if (rec) co_return;
  *asked = request;
  asio::steady_timer pause(socket.get_executor());
  for (const char c : answer) {
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(&c, 1), kNoThrow);
    if (wec) co_return;
    // The pause gives the client's coroutine, on the same context, a chance to take the byte
    // before the next is sent. An answer of 300 bytes needs at least 60 ms this way, well within
    // the 10 seconds a test runs.
    pause.expires_after(200us);
    (void)co_await pause.async_wait(kNoThrow);
  }
  co_await pause.async_wait(kNoThrow);
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Frames each piece as its size in hexadecimal, CRLF, the bytes and CRLF: 30 bytes go out behind
// "1e". The zero-size chunk at the end closes the body, so a piece must not be empty or it would
// end the body early.
std::string chunked(const std::vector<std::string>& pieces) {
  std::string body;
  for (const std::string& p : pieces) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", p.size());
    body += std::string(size) + "\r\n" + p + "\r\n";
  }
  return body + "0\r\n\r\n";
}

// Store and client share one context and one thread: a test spawns both ends, and a single run_for
// drives them in turns. dripOnce serves one connection, so each test makes one call.
struct DrippedStore : testing::Test {
  asio::io_context ctx{1};
  // Port 0 lets the system pick a free port, which address() reads back. The acceptor listens as
  // soon as it is built, so the client may connect before dripOnce has run.
  tcp::acceptor acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  std::string asked;
};

TEST_F(DrippedStore, ALostLeaseAnsweredInPiecesReadsAsNoTimeLeft) {
  // A streamed keep-alive answer, chunked, for a lease the store no longer has: no TTL at all.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked({"{\"result\":{\"header\":{\"cluster_id\":\"1\",\"revision\":\"9\"},",
               "\"ID\":\"7587\"}}\n"});
  asio::co_spawn(ctx, dripOnce(acceptor, answer, &asked), asio::detached);
  // The endpoint has its scheme here and none in the tests below; the client takes both forms.
  EtcdClient client({"http://" + address()}, 5s);
  // Stays empty until the call returns, which tells a call that hung from one that gave an error.
  std::optional<Result<int64_t>> left;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { left.emplace(co_await client.keepAlive(7587)); },
                 asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(left.has_value());
  ASSERT_TRUE(left->ok()) << left->error().text;
  EXPECT_EQ(left->value(), 0);
  EXPECT_NE(asked.find("POST /v3/lease/keepalive HTTP/1.1\r\n"), std::string::npos) << asked;
}

TEST_F(DrippedStore, AWatchStreamInPiecesGivesEachChangeOnce) {
  // etcd's JSON carries keys and values in base64, so the fake encodes what the client is expected
  // to hand back decoded.
  const std::string key = base64Encode("/p/names/demo"), value = base64Encode("g1 1");
  const std::string created = "{\"result\":{\"header\":{\"revision\":\"5\"},\"created\":true}}\n";
  // This event names no type: etcd leaves out fields at their default, and PUT is the default. The
  // client must take a missing type as a put.
  const std::string put = "{\"result\":{\"header\":{\"revision\":\"6\"},\"events\":[{\"kv\":{\"key\":\"" +
                          key + "\",\"value\":\"" + value + "\",\"mod_revision\":\"6\"}}]}}\n";
  const std::string gone = "{\"result\":{\"events\":[{\"type\":\"DELETE\",\"kv\":{\"key\":\"" + key +
                           "\",\"mod_revision\":\"7\"}}]}}\n";
  // Object ends fall inside chunks and chunks end inside objects.
  const std::string all = created + put + gone;
  // created is 54 bytes long, so the cut at 30 falls inside it, and the cut at 131 falls 77 bytes
  // into put, in the middle of its base64 key.
  const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             chunked({all.substr(0, 30), all.substr(30, 101), all.substr(131)});
  asio::co_spawn(ctx, dripOnce(acceptor, answer, &asked), asio::detached);
  EtcdClient client({address()}, 5s);
  std::vector<WatchEvent> seen;
  std::optional<WatchEnd> ended;
  auto call = std::make_shared<StreamedCall>();
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    ended = co_await client.watch("/p/", 6, call, 30s, [&](const std::vector<WatchEvent>& events) {
      seen.insert(seen.end(), events.begin(), events.end());
    });
  }, asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(ended.has_value());
  // Nothing stops this call. The watch returns because the answer is over, which counts as an
  // error and not as silence, hence quiet is false.
  EXPECT_EQ(ended->error.text, "etcd /v3/watch: the stream ended");
  EXPECT_FALSE(ended->quiet);
  // Three objects give two events, as the created notice carries none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].deleted);
  EXPECT_EQ(seen[0].kv.key, "/p/names/demo");
  EXPECT_EQ(seen[0].kv.value, "g1 1");
  EXPECT_EQ(seen[0].kv.modRevision, 6);
  EXPECT_TRUE(seen[1].deleted);
  EXPECT_EQ(seen[1].kv.key, "/p/names/demo");
  EXPECT_NE(asked.find("POST /v3/watch HTTP/1.1\r\n"), std::string::npos);
}

TEST_F(DrippedStore, ARefusedCallNamesTheStoresMessage) {
  const std::string body = "{\"error\":\"etcdserver: requested lease not found\",\"code\":5,"
                           "\"message\":\"etcdserver: requested lease not found\"}";
  const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::co_spawn(ctx, dripOnce(acceptor, answer, &asked), asio::detached);
  EtcdClient client({address()}, 5s);
  std::optional<Status> revoked;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { revoked.emplace(co_await client.revokeLease(1)); },
                 asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(revoked.has_value());
  // The outer optional says the call returned, the inner one that it returned an error.
  ASSERT_TRUE(revoked->has_value());
  EXPECT_EQ((*revoked)->text, "etcd /v3/lease/revoke: HTTP 404: etcdserver: requested lease not found");
}

}  // namespace
}  // namespace gateway
