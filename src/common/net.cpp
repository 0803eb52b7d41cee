#include "common/net.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <vector>

#include "common/name_lookup.h"
#include "common/no_throw.h"
#include "common/platform.h"

using asio::ip::tcp;

namespace {

constexpr auto kNextAttemptDelay = std::chrono::milliseconds(250);

std::string describe(const tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  const std::string port = std::to_string(e.port());
  return e.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// One connection attempt in flight per address, started in resolver order; the first to accept
// wins. Kept alive by the handlers that refer to it, so late completions stay harmless.
struct Dial : std::enable_shared_from_this<Dial> {
  Dial(asio::any_io_executor ex, std::string addr)
      : executor(ex), headStart(ex), wake(ex), address(std::move(addr)) {}

  asio::any_io_executor executor;
  std::unique_ptr<NameLookup> lookup;  // while the name is being resolved
  asio::steady_timer headStart;  // when it fires, the next address gets its turn
  asio::steady_timer wake;       // cancelled when the outcome is known; its expiry is the limit
  std::string address;
  std::vector<tcp::endpoint> endpoints;
  std::vector<std::unique_ptr<tcp::socket>> attempts;  // by endpoint index
  size_t next = 0;
  size_t pending = 0;
  unsigned headStartRound = 0;
  std::optional<Error> firstError;
  std::optional<Result<tcp::socket>> outcome;

  // The lookup refers to the dial only weakly: a lookup that hangs keeps nothing of it alive.
  void start(const HostPort& target) {
    lookup = std::make_unique<NameLookup>(
        executor, target.host, target.port, [weak = weak_from_this()](LookupAnswer answer) {
          if (auto self = weak.lock()) self->onResolved(std::move(answer));
        });
  }

  void onResolved(LookupAnswer answer) {
    lookup.reset();
    if (outcome) return;
    if (answer.error) return finish(errorFrom("resolve " + address, answer.error));
    if (answer.endpoints.empty()) return finish(Error{"resolve " + address + ": no addresses"});
    startWith(std::move(answer.endpoints));
  }

  void startWith(std::vector<tcp::endpoint> list) {
    endpoints = std::move(list);
    attempts.resize(endpoints.size());
    startNext();
  }

  void startNext() {
    if (outcome || next >= endpoints.size()) return;
    const size_t i = next++;
    attempts[i] = std::make_unique<tcp::socket>(executor);
    ++pending;
    attempts[i]->async_connect(endpoints[i], [self = shared_from_this(), i](
                                                 const asio::error_code& ec) {
      self->onConnected(i, ec);
    });
    if (next < endpoints.size()) {
      const unsigned round = ++headStartRound;
      headStart.expires_after(kNextAttemptDelay);
      headStart.async_wait([self = shared_from_this(), round](const asio::error_code& ec) {
        if (!ec && round == self->headStartRound) self->startNext();
      });
    }
  }

  void onConnected(size_t i, const asio::error_code& ec) {
    --pending;
    if (outcome) return;  // already decided; abandon() closed this socket
    if (!ec) {
      tcp::socket socket = std::move(*attempts[i]);
      attempts[i].reset();
      tuneSocket(socket);
      return finish(std::move(socket));
    }
    if (!firstError) firstError = errorFrom("connect " + describe(endpoints[i]), ec);
    attempts[i].reset();
    if (next < endpoints.size()) {
      startNext();  // no need to wait out the head start of a failed attempt
    } else if (pending == 0) {
      finish(*firstError);
    }
  }

  void finish(Result<tcp::socket> result) {
    outcome.emplace(std::move(result));
    abandon();
    wake.cancel();
  }

  void abandon() {
    ++headStartRound;
    headStart.cancel();
    if (lookup) lookup->abandon();
    for (auto& attempt : attempts)
      if (attempt) closeQuietly(*attempt);
  }
};

std::string describeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Waits for the dial's outcome, or ends it with a time-out error when the limit passes first.
asio::awaitable<Result<tcp::socket>> outcomeOf(std::shared_ptr<Dial> dial,
                                               std::optional<std::chrono::milliseconds> limit) {
  if (limit) {
    dial->wake.expires_after(*limit);
  } else {
    dial->wake.expires_at(asio::steady_timer::time_point::max());
  }
  // Woken by the outcome or by the limit; which one is told by whether an outcome exists.
  (void)co_await dial->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (!dial->outcome) {
    // Deciding first keeps the attempts that the close makes fail from starting new ones.
    dial->finish(Error{"connect " + dial->address + ": timed out after " + describeLimit(*limit)});
  }
  co_return std::move(*dial->outcome);
}

}  // namespace

Result<HostPort> splitAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error{"address " + address + ": missing port"};
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error{"address " + address + ": too many colons"};
  }
  return HostPort{std::move(host), std::move(port)};
}

asio::awaitable<Result<tcp::socket>> connectTcp(std::string address,
                                                std::optional<std::chrono::milliseconds> limit) {
  Result<HostPort> target = splitAddress(address);
  if (!target.ok()) co_return target.error();
  auto executor = co_await asio::this_coro::executor;
  auto dial = std::make_shared<Dial>(executor, address);
  dial->start(target.value());
  co_return co_await outcomeOf(dial, limit);
}

namespace {

// A plain connect to one endpoint, without the dial's two timers.
asio::awaitable<Result<tcp::socket>> connectOne(tcp::endpoint endpoint, bool fastOpen) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (fastOpen) {
    asio::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) askFastOpen(socket);
  }
  auto [ec] = co_await socket.async_connect(endpoint,
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return errorFrom("connect " + describe(endpoint), ec);
  tuneSocket(socket);
  co_return socket;
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connectEndpoints(
    std::string name, std::vector<tcp::endpoint> endpoints,
    std::optional<std::chrono::milliseconds> limit) {
  if (endpoints.empty()) co_return Error{"connect " + name + ": no addresses"};
  // Nothing to race and nothing to time: a plain connect.
  if (endpoints.size() == 1 && !limit) co_return co_await connectOne(endpoints.front(), false);
  auto dial = std::make_shared<Dial>(co_await asio::this_coro::executor, name);
  dial->startWith(std::move(endpoints));
  co_return co_await outcomeOf(dial, limit);
}

namespace {

// One lookup of a name for every connection that needs it meanwhile: a burst of streams at the
// start of a run, or after the kept addresses failed, starts one lookup thread, not one each.
struct SharedLookup {
  explicit SharedLookup(asio::any_io_executor ex)
      : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled once the answer is in
  std::optional<LookupAnswer> answer;
  std::unique_ptr<NameLookup> lookup;
};

asio::awaitable<LookupAnswer> lookUpShared(std::string address, HostPort target) {
  // By address; held by the connections waiting for it, so an entry nobody waits for is gone.
  thread_local std::map<std::string, std::weak_ptr<SharedLookup>> resolving;
  std::shared_ptr<SharedLookup> shared = resolving[address].lock();
  if (!shared) {
    auto executor = co_await asio::this_coro::executor;
    shared = std::make_shared<SharedLookup>(executor);
    resolving[address] = shared;
    shared->lookup = std::make_unique<NameLookup>(
        executor, target.host, target.port,
        [weak = std::weak_ptr<SharedLookup>(shared), address](LookupAnswer answer) {
          std::shared_ptr<SharedLookup> self = weak.lock();
          if (!self) return;
          resolving.erase(address);
          self->answer = std::move(answer);
          self->done.cancel();
        });
  }
  (void)co_await shared->done.async_wait(kNoThrow);  // woken by the answer
  co_return *shared->answer;
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connectKnown(std::string address, bool fastOpen) {
  // Only ever touched on the thread that runs the streams.
  thread_local std::map<std::string, tcp::endpoint> known;
  if (auto entry = known.find(address); entry != known.end()) {
    Result<tcp::socket> socket = co_await connectOne(entry->second, fastOpen);
    if (socket.ok()) co_return socket;
    known.erase(address);
  }
  Result<HostPort> target = splitAddress(address);
  if (!target.ok()) co_return target.error();
  LookupAnswer answer = co_await lookUpShared(address, target.value());
  if (answer.error) co_return errorFrom("resolve " + address, answer.error);
  if (answer.endpoints.empty()) co_return Error{"resolve " + address + ": no addresses"};
  Result<tcp::socket> socket = co_await connectEndpoints(address, answer.endpoints);
  if (socket.ok()) {
    asio::error_code unknown;
    const tcp::endpoint accepted = answer.endpoints.size() == 1
                                       ? answer.endpoints.front()
                                       : socket.value().remote_endpoint(unknown);
    if (!unknown) known.insert_or_assign(address, accepted);
  }
  co_return socket;
}

void closeQuietly(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

void endConnection(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  closeQuietly(socket);
}

void resetConnection(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);  // closing sends a reset
  closeQuietly(socket);
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" +
         std::to_string(endpoint.port());
}
