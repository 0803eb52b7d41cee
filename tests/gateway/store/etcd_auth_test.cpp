// The store's client with credentials, against a scripted store that has authentication on:
// the token traded first and carried by every call and watch, a lapsed token traded again once,
// a refused password named; and the authenticate call's answer read strictly.
#include "store/etcd_auth.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "store/etcd_client.h"
#include "gateway/store/scripted_store.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

TEST(EtcdAuth, OnlyATokenThatFitsAHeaderIsTaken) {
  struct Case {
    std::string answer;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"header":{"revision":"3"},"token":"ZsNKA.17"})", "ZsNKA.17"},
      {R"({"token":"eyJhbGciOi.eyJ1c2Vy.c2ln"})", "eyJhbGciOi.eyJ1c2Vy.c2ln"},
      {R"({"header":{}})", std::nullopt},
      {R"({"token":""})", std::nullopt},
      {R"({"token":17})", std::nullopt},
      {R"({"token":"a b"})", std::nullopt},
      {R"({"token":"a\r\nX-Other: 1"})", std::nullopt},  // would split the request's head
      {R"({"token":"caf\u00e9"})", std::nullopt},
      {R"({"token":"a"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Result<std::string> token = tokenOfAuthenticate(c.answer);
    ASSERT_EQ(token.ok(), c.token.has_value());
    if (token.ok()) {
      EXPECT_EQ(token.value(), *c.token);
    }
  }
}

TEST(EtcdAuth, CredentialsThatCannotTravelInJsonAreRefusedBeforeAnyCall) {
  EXPECT_FALSE(checkEtcdCredentials({"gw", "pass word é"}).has_value());
  EXPECT_TRUE(checkEtcdCredentials({"gw", "\xff\xfe"}).has_value());
  EXPECT_TRUE(checkEtcdCredentials({"g\xc3", "pw"}).has_value());
  EXPECT_EQ(composeAuthenticate({"gw", "p\"w"}), R"({"name":"gw","password":"p\"w"})");
}

// A store with authentication on: a password trades for the next token ("t1", "t2", ...), and
// only the latest token is known; forget() makes it forget that one too, as a store that
// restarted does; `refuseAll` refuses every call's token.
struct AuthStore {
  std::string password = "right";
  int tokens = 0;
  bool refuseAll = false;

  std::string latest() const { return "t" + std::to_string(tokens); }
  void forget() { ++tokens; }

  static std::string refusal(int status, const std::string& message) {
    const std::string body = R"({"error":")" + message + R"(","code":16,"message":")" + message +
                             "\"}";
    return "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string answer(const std::string& head, const std::string& path, const std::string& body) {
    if (path == "/v3/auth/authenticate") {
      if (head.find("Authorization") != std::string::npos) return refusal(400, "token on authenticate");
      if (body != R"({"name":"gw","password":")" + password + "\"}")
        return refusal(400, "etcdserver: authentication failed, invalid user ID or password");
      ++tokens;
      return R"({"header":{"revision":"2"},"token":")" + latest() + "\"}";
    }
    if (refuseAll || tokens == 0 ||
        head.find("\r\nAuthorization: " + latest() + "\r\n") == std::string::npos)
      return refusal(401, "etcdserver: invalid auth token");
    return R"({"header":{"revision":"9"},"kvs":[]})";
  }
};

struct EtcdAuthCalls : testing::Test {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
  ScriptedStore scripted{acceptor};
  AuthStore store;

  void SetUp() override {
    scripted.answer = [this](const std::string& path, const std::string& body) {
      return store.answer(scripted.heads.back(), path, body);
    };
    asio::co_spawn(ctx, scripted.run(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  // The paths asked so far, each with the token it carried.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const std::string& head : scripted.heads) {
      std::string line = head.substr(5, head.find(' ', 5) - 5);
      const size_t at = head.find("\r\nAuthorization: ");
      if (at != std::string::npos) line += " " + head.substr(at + 17, head.find("\r\n", at + 2) - at - 17);
      out.push_back(line);
    }
    return out;
  }
  // Runs the calls, one after another, and gives each one's error ("" when it worked).
  std::vector<std::string> run(EtcdClient& client, int calls, const std::function<void()>& between) {
    std::vector<std::string> errors;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < calls; ++i) {
        Result<std::optional<KeyValue>> got = co_await client.get("/k");
        errors.push_back(got.ok() ? "" : got.error().text);
        between();
      }
      scripted.closeAll();
      acceptor.close();
    }, asio::detached);
    ctx.run_for(10s);
    return errors;
  }
};

TEST_F(EtcdAuthCalls, ALapsedTokenIsTradedAgainOnceAndTheCallSentOnce) {
  EtcdClient client({address()}, 2s, EtcdCredentials{"gw", "right"});
  int done = 0;
  const std::vector<std::string> errors = run(client, 3, [&] {
    if (++done == 2) store.forget();
  });
  EXPECT_EQ(errors, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v3/auth/authenticate", "/v3/kv/range t1",
                                               "/v3/kv/range t1", "/v3/kv/range t1",
                                               "/v3/auth/authenticate", "/v3/kv/range t3"}));
}

TEST_F(EtcdAuthCalls, AStoreThatRefusesEveryTokenFailsTheCallAfterOneNewOne) {
  store.refuseAll = true;
  EtcdClient client({address()}, 2s, EtcdCredentials{"gw", "right"});
  const std::vector<std::string> errors = run(client, 1, [] {});
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "etcd /v3/kv/range: HTTP 401: etcdserver: invalid auth token"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v3/auth/authenticate", "/v3/kv/range t1",
                                               "/v3/auth/authenticate", "/v3/kv/range t2"}));
}

TEST_F(EtcdAuthCalls, AWrongPasswordFailsEveryCallNamingTheUserAndNothingElseIsSent) {
  EtcdClient client({address()}, 2s, EtcdCredentials{"gw", "wrong"});
  const std::vector<std::string> errors = run(client, 2, [] {});
  const std::string refused =
      "etcd refused the user gw: etcd /v3/auth/authenticate: HTTP 400: etcdserver: "
      "authentication failed, invalid user ID or password";
  EXPECT_EQ(errors, (std::vector<std::string>{refused, refused}));
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"/v3/auth/authenticate", "/v3/auth/authenticate"}));
}

TEST_F(EtcdAuthCalls, WithoutCredentialsNoTokenIsAskedForOrSent) {
  EtcdClient client({address()}, 2s);
  const std::vector<std::string> errors = run(client, 1, [] {});
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "etcd /v3/kv/range: HTTP 401: etcdserver: invalid auth token"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v3/kv/range"}));
}

TEST_F(EtcdAuthCalls, AWatchCarriesTheToken) {
  scripted.watches = {{R"({"result":{"header":{"revision":"9"},"created":true}})" "\n"}};
  EtcdClient client({address()}, 2s, EtcdCredentials{"gw", "right"});
  auto call = std::make_shared<StreamedCall>();
  bool created = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    (void)co_await client.watch("/p/", 1, call, 30s, [&](const std::vector<WatchEvent>&) {
      created = true;
      call->stop();
    });
    scripted.closeAll();
    acceptor.close();
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_TRUE(created);
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v3/auth/authenticate", "/v3/watch t1"}));
}

}  // namespace
}  // namespace gateway
