// A fake gateway and a fake local server on a thread of their own, for tests that run the built
// client. Each stream plays the script its id names ("<kind>-<number>"): the gateway's part is
// chosen by the kind, and the request path it sends ("/<id>") tells the local server its part.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using asio::ip::tcp;

// Bytes that any side can regenerate from a seed, to check an answer without keeping it.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : seed_(seed) {}
  void fill(char* out, size_t n);
  // Compares the next bytes of the pattern with these; false from the first difference on.
  bool follows(const char* in, size_t n);

 private:
  char next();
  uint64_t seed_, index_ = 0, word_ = 0;
};

// What the gateway's end of one stream saw.
struct GatewaySide {
  bool complete = false;  // the whole expected answer arrived, byte for byte, then the end
  size_t bytes = 0;       // answer bytes received
};

// Scripts by kind ("<kind>-<number>" ids):
//   ok-<size>      answer: status line, blank line, <size> pattern bytes (seed = number)
//   lreset-<size>  the local server sends <size> answer bytes, then resets its connection
//   lclose         the local server closes after the request line without answering
//   greset         the gateway sends part of a large upload, then resets its connection
//   gearly         the gateway closes right after the DATA line
//   glong          the gateway sends a request line longer than the client's bound
//   hold           the local server answers only once release() is called
//   vanish         the gateway sends a request, then its socket disappears without FIN or RST
//                  (needs CAP_NET_ADMIN); the local server waits for more request
//   lvanish        the local server's socket disappears after the request head
//   weird          control bytes and invalid UTF-8 in the request line and the status line
class TunnelFakes {
 public:
  // `registrationAnswer` is what the gateway answers to REGISTER.
  explicit TunnelFakes(std::string registrationAnswer = "SUCCESS demo\n");
  ~TunnelFakes();

  std::string gatewayAddress() const;
  std::string localPort() const;

  // Waits for the client's REGISTER and answers "SUCCESS demo"; false when none came in time.
  bool waitForRegistration(std::chrono::milliseconds limit);
  // Writes on the control connection; false when that failed or took longer than `limit`.
  bool sendControl(std::string text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends one OPEN line per id, in one write.
  bool open(const std::vector<std::string>& ids);

  // Writes one line on the control connection that never ends, until the write fails.
  void sendEndlessLine();
  // Lets every held answer go, and the ones held from now on too.
  void release();

  // Waits until the gateway side has finished `count` streams, or the local side has seen
  // `count` connections end (the start-up probe included), at most `limit`.
  bool waitForGatewayEnds(size_t count, std::chrono::milliseconds limit);
  bool waitForLocalEnds(size_t count, std::chrono::milliseconds limit);
  size_t gatewayEnds() const;
  size_t localEnds() const;
  size_t dataConnections() const { return dataConnections_; }
  std::optional<GatewaySide> gatewaySide(const std::string& id) const;
  // Streams whose local side has their request and has not ended.
  std::vector<std::string> localOpen() const;
  // Streams whose gateway side is done but did not get the whole answer.
  std::vector<std::string> incomplete() const;

  // A gateway part of its own for the kinds a test brings (called with the id).
  std::function<asio::awaitable<void>(tcp::socket&, const std::string&)> customGateway;
  bool vanishSupported() const { return vanishSupported_; }

 private:
  asio::awaitable<void> serveGateway();
  asio::awaitable<void> serveData(tcp::socket socket);
  asio::awaitable<void> serveLocal();
  asio::awaitable<void> answerLocal(tcp::socket socket);
  asio::awaitable<void> gatewayScript(tcp::socket& socket, const std::string& id);
  void recordGateway(const std::string& id, GatewaySide side);
  void recordLocalEnd();

  std::string registrationAnswer_;
  asio::io_context context_{1};
  tcp::acceptor gateway_, local_;
  std::optional<tcp::socket> control_;
  asio::steady_timer released_;
  bool releasedAll_ = false;
  bool vanishSupported_ = false;
  std::atomic<size_t> dataConnections_{0};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool registered_ = false;
  std::map<std::string, GatewaySide> gatewaySides_;
  size_t gatewayEnds_ = 0, localEnds_ = 0;
  std::set<std::string> localOpen_;
  std::thread thread_;
};
