// The store as it looks when a member dies or is cut off: a scripted store on loopback whose
// watch goes silent with its connection still open, and whose kept connections are all closed
// at once. The routes catch up all the same, and no call fails for want of tries.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <functional>
#include <map>

#include "cluster/base64.h"
#include "cluster/cluster.h"
#include "cluster/etcd_client.h"
#include "common/no_throw.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

std::string answerOf(const std::string& json) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(json.size()) + "\r\n\r\n" + json;
}

std::string chunk(const std::string& piece) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", piece.size());
  return std::string(size) + "\r\n" + piece + "\r\n";
}

std::string putEvent(const std::string& key, const std::string& value, int revision) {
  return "{\"result\":{\"header\":{\"revision\":\"" + std::to_string(revision) +
         "\"},\"events\":[{\"kv\":{\"key\":\"" + base64Encode(key) + "\",\"value\":\"" +
         base64Encode(value) + "\",\"mod_revision\":\"" + std::to_string(revision) + "\"}}]}}\n";
}

// A store that answers each request of each connection it accepts: unary calls by `answer`
// (path, body → JSON), and the n-th watch (from 0) by writing watches[n] as chunks and then
// saying nothing more while the connection stays open. Every connection is kept in `open`.
struct ScriptedStore {
  explicit ScriptedStore(tcp::acceptor& a) : acceptor(a) {}
  tcp::acceptor& acceptor;
  std::function<std::string(const std::string&, const std::string&)> answer;
  std::vector<std::vector<std::string>> watches;
  std::vector<std::string> watchBodies;  // what each watch asked
  std::vector<std::shared_ptr<tcp::socket>> open;
  size_t calls = 0;

  void closeAll() {
    for (auto& s : open) {
      asio::error_code ignored;
      s->close(ignored);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    std::string in;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                     kNoThrow);
      if (ec) co_return;
      const std::string head = in.substr(0, n);
      in.erase(0, n);
      size_t length = 0;
      if (size_t at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
      if (in.size() < length) {
        auto [bec, m] = co_await asio::async_read(
            *socket, asio::dynamic_buffer(in), asio::transfer_exactly(length - in.size()), kNoThrow);
        if (bec) co_return;
      }
      const std::string body = in.substr(0, length);
      in.erase(0, length);
      const std::string path = head.substr(5, head.find(' ', 5) - 5);
      ++calls;
      if (path == "/v3/watch") {
        const size_t number = watchBodies.size();
        watchBodies.push_back(body);
        std::string stream = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (const std::string& object : number < watches.size() ? watches[number] : watches.back())
          stream += chunk(object);
        (void)co_await asio::async_write(*socket, asio::buffer(stream), kNoThrow);
        // Silent from here on, as a member cut off from the node, until the node lets go.
        char byte;
        (void)co_await socket->async_read_some(asio::buffer(&byte, 1), kNoThrow);
        co_return;
      }
      const std::string out = answerOf(answer(path, body));
      auto [wec, w] = co_await asio::async_write(*socket, asio::buffer(out), kNoThrow);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      auto kept = std::make_shared<tcp::socket>(std::move(socket));
      open.push_back(kept);
      asio::co_spawn(acceptor.get_executor(), serve(kept), asio::detached);
    }
  }
};

struct SilentStore : testing::Test {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

TEST_F(SilentStore, AWatchThatHearsNothingForItsQuietLimitEnds) {
  ScriptedStore store(acceptor);
  store.watches = {{"{\"result\":{\"header\":{\"revision\":\"5\"},\"created\":true}}\n"}};
  asio::co_spawn(ctx, store.run(), asio::detached);
  EtcdClient client({address()}, 5s);
  auto call = std::make_shared<StreamedCall>();
  size_t batches = 0;
  std::optional<WatchEnd> ended;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    ended = co_await client.watch("/p/", 6, call, 300ms,
                                  [&](const std::vector<WatchEvent>&) { ++batches; });
    ctx.stop();
  }, asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->quiet);
  EXPECT_FALSE(ended->cancelled);
  EXPECT_EQ(ended->error.text, "etcd /v3/watch: nothing came for 300 ms");
  EXPECT_EQ(batches, 1u);  // the store's word that it set the watch up
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(SilentStore, KeptConnectionsThatTheStoreClosedUseUpNoTries) {
  ScriptedStore store(acceptor);
  store.answer = [](const std::string&, const std::string&) {
    return std::string("{\"header\":{\"revision\":\"3\"}}");
  };
  asio::co_spawn(ctx, store.run(), asio::detached);
  // One endpoint: two tries, fewer than the connections kept.
  EtcdClient client({address()}, 5s);
  constexpr int kConcurrent = 5;
  std::optional<Result<std::optional<KeyValue>>> last;
  int failed = 0;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    asio::experimental::channel<void(asio::error_code, bool)> done(ctx, kConcurrent);
    for (int i = 0; i < kConcurrent; ++i)
      asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        Result<std::optional<KeyValue>> got = co_await client.get("/p/x");
        done.try_send(asio::error_code{}, got.ok());
      }, asio::detached);
    for (int i = 0; i < kConcurrent; ++i) {
      auto [ec, ok] = co_await done.async_receive(kNoThrow);
      if (!ok) ++failed;
    }
    // The member goes away and comes back on the same address: every kept connection is closed.
    store.closeAll();
    last.emplace(co_await client.get("/p/x"));
    ctx.stop();
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(store.open.size(), static_cast<size_t>(kConcurrent) + 1);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->ok()) << last->error().text;
}

TEST_F(SilentStore, RoutesCatchUpWhenTheWatchFallsSilentFromTheChangesTheyHad) {
  const std::string prefix = "/ombrelian-gateway/";
  ScriptedStore store(acceptor);
  store.answer = [&](const std::string& path, const std::string& body) -> std::string {
    if (path == "/v3/lease/grant") return "{\"ID\":\"77\",\"TTL\":\"3\"}";
    if (path == "/v3/lease/keepalive") return "{\"result\":{\"ID\":\"77\",\"TTL\":\"3\"}}";
    if (path == "/v3/kv/range" && body.find("range_end") != std::string::npos)
      return "{\"header\":{\"revision\":\"10\"},\"kvs\":[{\"key\":\"" +
             base64Encode(prefix + "nodes/g2") + "\",\"value\":\"" + base64Encode("127.0.0.1:9") +
             "\",\"mod_revision\":\"4\"}]}";
    return "{\"header\":{\"revision\":\"10\"}}";  // a put, or a name that is not in the store
  };
  const std::string created = "{\"result\":{\"header\":{\"revision\":\"10\"},\"created\":true}}\n";
  // The first watch brings alpha and then nothing, while beta comes to be in the store.
  store.watches = {{created, putEvent(prefix + "names/alpha", "g2 1", 11)},
                   {created, putEvent(prefix + "names/beta", "g2 2", 12)}};
  asio::co_spawn(ctx, store.run(), asio::detached);
  ClusterSettings settings;
  settings.etcdEndpoints = {address()};
  settings.nodeName = "g1";
  settings.nodeAddress = "127.0.0.1:1";
  settings.leaseTtl = 3s;  // a margin of 1 s: the longest silence believed
  auto cluster = std::make_shared<Cluster>(ctx.get_executor(), settings, 0ms);
  auto state = std::make_shared<State>(Settings{});
  cluster->start(state);
  std::optional<std::string> alpha, beta;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(ctx);
    for (int i = 0; i < 100 && !beta; ++i) {
      pause.expires_after(50ms);
      (void)co_await pause.async_wait(kNoThrow);
      beta = co_await cluster->nodeAddressOf("beta");
    }
    alpha = co_await cluster->nodeAddressOf("alpha");
    co_await cluster->stop();
    ctx.stop();
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(beta, "127.0.0.1:9");
  EXPECT_EQ(alpha, "127.0.0.1:9");
  ASSERT_GE(store.watchBodies.size(), 2u);
  EXPECT_NE(store.watchBodies[0].find("\"start_revision\":\"11\""), std::string::npos)
      << store.watchBodies[0];
  // Set up again from the last change it had, not from the start.
  EXPECT_NE(store.watchBodies[1].find("\"start_revision\":\"12\""), std::string::npos)
      << store.watchBodies[1];
  store.closeAll();
}

}  // namespace
}  // namespace gateway
