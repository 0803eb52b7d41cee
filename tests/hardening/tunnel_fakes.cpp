/*
 * Plays both ends around a tunnel client: one io_context on its own thread accepts the client's
 * gateway and local connections. The first gateway connection becomes the control connection; each
 * later one names a stream id, and that id picks the script on both sides. Tests drive it from
 * their own thread, by posting work to the context or by waiting on a condition variable. Results
 * and counters are guarded by the mutex, while the control socket and the release state are used
 * on the context thread alone. A test waits for registration before it opens streams.
 */
#include "hardening/tunnel_fakes.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <vector>

#include "common/line_reader.h"
#include "common/no_throw.h"
#include "support/loopback.h"

namespace {

constexpr std::string_view kAnswerHead = "HTTP/1.1 200 OK\r\n\r\n";
constexpr size_t kChunk = 64 * 1024;

struct Script {
  std::string kind;
  size_t size = 0;    // the second field, when there are three
  uint64_t seed = 0;  // the last field
};

// Splits the id at its dashes: "ok-4096-7" gives kind "ok", size 4096 and seed 7, while "hold-3"
// gives seed 3 and size 0. A numeric field that does not start with a number makes stoull throw,
// so ids with a custom kind must follow the same form.
Script scriptOf(const std::string& id) {
  Script s;
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t dash; (dash = id.find('-', from)) != std::string::npos; from = dash + 1)
    fields.push_back(id.substr(from, dash - from));
  // The tail after the last dash is added here, so there is at least one field even for an empty
  // id and front() is valid.
  fields.push_back(id.substr(from));
  s.kind = fields.front();
  if (fields.size() >= 3) s.size = std::stoull(fields[1]);
  if (fields.size() >= 2) s.seed = std::stoull(fields.back());
  return s;
}

// Closes with a reset instead of a FIN.
void resetConnection(tcp::socket& socket) {
  asio::error_code ignored;
  // A linger time of zero makes close drop unsent data and send RST, so it has to be set before
  // the close.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Closes without telling the peer anything: in repair mode the kernel sends neither FIN nor
// RST, as if the machine had gone away. Later segments from the peer get a reset.
bool vanish(tcp::socket& socket) {
  int on = 1;
  // Repair mode is a privileged option. On failure the socket is left open and the caller closes
  // it the ordinary way.
  if (setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
    return false;
  }
  asio::error_code ignored;
  socket.close(ignored);
  return true;
}

// Tries the option on a throwaway socket, so tests can ask beforehand whether the vanish scripts
// will really be silent.
bool canVanish() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  const bool ok = fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Sends the bytes in pieces of at most 64 KiB: 100000 bytes go out as 65536 and then 34464. One
// Pattern runs through all pieces, so the reader may cut the stream at other places. A size of 0
// writes nothing and succeeds.
asio::awaitable<bool> writePattern(tcp::socket& to, uint64_t seed, size_t size) {
  Pattern pattern(seed);
  std::vector<char> chunk(kChunk);
  while (size > 0) {
    const size_t n = std::min(size, kChunk);
    pattern.fill(chunk.data(), n);
    auto [ec, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kNoThrow);
    if (ec) co_return false;
    size -= n;
  }
  co_return true;
}

// Accepts forever; a full descriptor table only pauses accepting.
template <typename Serve>
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Serve serve) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // The short pause keeps a lasting accept error from turning the loop into a busy spin.
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    // Each connection gets a coroutine of its own, which owns the socket, so a stream that is held
    // does not stop the next accept.
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

// Yields byte index_ of the sequence, low byte of each word first. Bytes 0 to 7 come from word 0
// and byte 8 starts word 1. The value depends on seed and position alone, so both ends agree
// however the data was split.
char Pattern::next() {
  if (index_ % 8 == 0) {  // splitmix64 of the word's position
    uint64_t z = seed_ * 0x9E3779B97F4A7C15ull + index_ / 8 + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    word_ = z ^ (z >> 31);
  }
  return static_cast<char>(word_ >> (8 * (index_++ % 8)));
}

void Pattern::fill(char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = next();
}

bool Pattern::follows(const char* in, size_t n) {
  bool same = true;
  // next() runs even after a mismatch, which keeps the position in step with the input. The result
  // covers this call only; the caller combines the results of several calls.
  for (size_t i = 0; i < n; ++i) same &= in[i] == next();
  return same;
}

TunnelFakes::TunnelFakes(std::string registrationAnswer)
    : registrationAnswer_(std::move(registrationAnswer)),
      gateway_(listenLoopback(context_)),
      local_(listenLoopback(context_)),
      released_(context_, asio::steady_timer::time_point::max()),
      vanishSupported_(canVanish()) {
  // Both servers are queued before the thread starts, because run() returns at once when the
  // context has no work.
  asio::co_spawn(context_, serveGateway(), asio::detached);
  asio::co_spawn(context_, serveLocal(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

TunnelFakes::~TunnelFakes() {
  // The join comes before any member is destroyed, since the coroutines use them through this.
  // Streams still suspended at that point are dropped unfinished.
  asio::post(context_, [this] { context_.stop(); });
  thread_.join();
}

std::string TunnelFakes::gatewayAddress() const { return addressOf(gateway_); }
std::string TunnelFakes::localPort() const { return std::to_string(local_.local_endpoint().port()); }

bool TunnelFakes::waitForRegistration(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return registered_; });
}

// Runs the write on the context thread and blocks the caller, so it must not be called from a
// coroutine of that context. A timeout ends only the waiting: the write goes on, with the text
// kept alive by the spawned lambda.
bool TunnelFakes::sendControl(std::string text, std::chrono::milliseconds limit) {
  std::future<bool> sent = asio::co_spawn(
      context_,
      [this, text = std::move(text)]() -> asio::awaitable<bool> {
        if (!control_) co_return false;
        co_return co_await writeText(*control_, text);
      },
      asio::use_future);
  return sent.wait_for(limit) == std::future_status::ready && sent.get();
}

// The ids "ok-10-1" and "lclose-2" become "OPEN ok-10-1\nOPEN lclose-2\n". True means the text was
// written, not that the client has acted on it.
bool TunnelFakes::open(const std::vector<std::string>& ids) {
  std::string lines;
  for (const std::string& id : ids) lines += "OPEN " + id + "\n";
  return sendControl(std::move(lines));
}

// Returns at once; the chunks contain no newline, so the client keeps receiving the same line.
void TunnelFakes::sendEndlessLine() {
  asio::co_spawn(
      context_,
      [this]() -> asio::awaitable<void> {
        const std::string chunk(kChunk, 'x');
        while (control_ && co_await writeText(*control_, chunk)) {
        }
      },
      asio::detached);
}

void TunnelFakes::release() {
  // Posted so that the flag and the timer are touched on the context thread. Cancelling wakes only
  // those already waiting; the flag lets later ones skip the wait, which would otherwise have no
  // end.
  asio::post(context_, [this] {
    releasedAll_ = true;
    released_.cancel();
  });
}

// The count is a total since construction, not since the last call, so a second batch of streams
// has to be added to the first.
bool TunnelFakes::waitForGatewayEnds(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return gatewayEnds_ >= count; });
}

bool TunnelFakes::waitForLocalEnds(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return localEnds_ >= count; });
}

size_t TunnelFakes::gatewayEnds() const {
  std::lock_guard lock(mutex_);
  return gatewayEnds_;
}

size_t TunnelFakes::localEnds() const {
  std::lock_guard lock(mutex_);
  return localEnds_;
}

// Empty until the gateway's script for this id has finished, whatever its outcome.
std::optional<GatewaySide> TunnelFakes::gatewaySide(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = gatewaySides_.find(id);
  if (it == gatewaySides_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TunnelFakes::incomplete() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, side] : gatewaySides_)
    if (!side.complete) ids.push_back(id);
  return ids;
}

std::vector<std::string> TunnelFakes::localOpen() const {
  std::lock_guard lock(mutex_);
  return {localOpen_.begin(), localOpen_.end()};
}

void TunnelFakes::recordGateway(const std::string& id, GatewaySide side) {
  std::lock_guard lock(mutex_);
  // Reusing an id overwrites its entry but still raises the count. Both change under one lock, so
  // a woken waiter finds the entry in place.
  gatewaySides_[id] = side;
  ++gatewayEnds_;
  changed_.notify_all();
}

void TunnelFakes::recordLocalEnd() {
  std::lock_guard lock(mutex_);
  ++localEnds_;
  changed_.notify_all();
}

asio::awaitable<void> TunnelFakes::serveGateway() {
  std::optional<tcp::socket> control = co_await acceptOne(gateway_);
  if (!control) co_return;
  control_ = std::move(control);
  co_await readLineRaw(*control_);  // REGISTER ...
  co_await writeText(*control_, registrationAnswer_);
  {
    std::lock_guard lock(mutex_);
    // Set after the answer was written, so OPEN lines sent by a woken test follow it on the
    // connection.
    registered_ = true;
    changed_.notify_all();
  }
  co_await acceptLoop(gateway_, [this](tcp::socket s) { return serveData(std::move(s)); });
}

asio::awaitable<void> TunnelFakes::serveData(tcp::socket socket) {
  // Counted before the line is read, so a connection that never sends a valid DATA line shows up
  // here but not among the gateway ends.
  ++dataConnections_;
  std::string line = co_await readLineRaw(socket);
  if (!line.starts_with("DATA ") || !line.ends_with("\n")) co_return;
  // Drops the five characters of "DATA " and the newline: the 13 characters of "DATA ok-10-1\n"
  // leave 7, "ok-10-1".
  const std::string id = line.substr(5, line.size() - 6);
  const std::string kind = scriptOf(id).kind;
  static const std::string kBuiltIn[] = {"ok",   "lreset", "lclose", "greset", "gearly",
                                         "glong", "hold",  "vanish", "lvanish", "weird"};
  // Built-in kinds win over a custom handler. A stream given to the handler is not recorded, so it
  // does not count towards waitForGatewayEnds.
  if (customGateway && std::find(std::begin(kBuiltIn), std::end(kBuiltIn), kind) ==
                           std::end(kBuiltIn)) {
    co_await customGateway(socket, id);
  } else {
    co_await gatewayScript(socket, id);
  }
}

// Sends the request its kind calls for, and each path records the stream exactly once, after its
// socket work, so waiters can count on one end per script.
asio::awaitable<void> TunnelFakes::gatewayScript(tcp::socket& socket, const std::string& id) {
  const Script script = scriptOf(id);
  GatewaySide side;
  if (script.kind == "gearly") {
    socket.close();
    recordGateway(id, side);
    co_return;
  }
  if (script.kind == "greset") {
    std::string upload = "POST /" + id + " HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n";
    co_await writeText(socket, upload);
    // Only 65536 of the announced 100000000 body bytes are sent, so the reset falls in the middle
    // of the body.
    co_await writePattern(socket, script.seed, kChunk);
    resetConnection(socket);
    recordGateway(id, side);
    co_return;
  }
  if (script.kind == "vanish") {
    co_await writeText(socket, "POST /" + id + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    if (!vanish(socket)) socket.close();
    recordGateway(id, side);
    co_return;
  }
  if (script.kind == "glong") {
    // No newline follows, so the reader passes its bound without having found the end of the line.
    co_await writeText(socket, "GET /" + std::string(LineReader::kMaxLineLength + 16, 'a'));
  } else if (script.kind == "weird") {
    co_await writeText(socket, "G\x1bT\x07 /" + id + "\xff HTTP/1.1\r\n\r\n");
  } else {
    co_await writeText(socket, "GET /" + id + " HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
  }

  // Reads the answer to its end, checking it against what the local server sends for "ok".
  Pattern pattern(script.seed);
  bool same = true;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    // The head can arrive in pieces. If 10 bytes came first and 20 follow, 9 of those finish the
    // 19-byte head and the other 11 are checked against the pattern.
    for (size_t i = 0; i < n && side.bytes + i < kAnswerHead.size(); ++i)
      same &= buf[i] == kAnswerHead[side.bytes + i];
    const size_t head = side.bytes < kAnswerHead.size()
                            ? std::min(n, kAnswerHead.size() - side.bytes)
                            : 0;
    same &= pattern.follows(buf.data() + head, n - head);
    side.bytes += n;
    if (ec) {
      // Only "ok" can be complete: for "ok-100-7" that takes 119 matching bytes and an orderly
      // end. A reset after the last byte does not count.
      side.complete = script.kind == "ok" && ec == asio::error::eof && same &&
                      side.bytes == kAnswerHead.size() + script.size;
      break;
    }
  }
  recordGateway(id, side);
}

asio::awaitable<void> TunnelFakes::serveLocal() {
  co_await acceptLoop(local_, [this](tcp::socket s) { return answerLocal(std::move(s)); });
}

asio::awaitable<void> TunnelFakes::answerLocal(tcp::socket socket) {
  const std::string requestLine = co_await readLineRaw(socket);
  const size_t slash = requestLine.find('/');
  const size_t end = requestLine.find(' ', slash);
  if (requestLine.empty() || slash == std::string::npos || end == std::string::npos) {
    recordLocalEnd();  // the start-up probe, or a request that never came
    co_return;
  }
  for (;;) {  // the head of the request
    const std::string header = co_await readLineRaw(socket);
    // An empty string means the connection gave no further line; without that test the loop would
    // not end.
    if (header.empty() || header == "\r\n") break;
  }
  // In "GET /ok-10-1 HTTP/1.1" the slash is at 4 and the space at 12, which leaves 7 characters
  // for the id.
  const std::string id = requestLine.substr(slash + 1, end - slash - 1);
  const Script script = scriptOf(id);
  {
    std::lock_guard lock(mutex_);
    localOpen_.insert(id);
  }
  if (script.kind == "hold") {
    // Nothing suspends between the check and the wait, so a release cannot slip in between and be
    // missed.
    if (!releasedAll_) co_await released_.async_wait(kNoThrow);
  }
  if (script.kind == "ok" || script.kind == "hold" || script.kind == "lreset" ||
      script.kind == "slow") {
    bool sent = co_await writeText(socket, std::string(kAnswerHead));
    if (sent) sent = co_await writePattern(socket, script.seed, script.size);
    // The reset comes after all answer bytes were written, unlike "lclose", which sends none.
    if (sent && script.kind == "lreset") {
      resetConnection(socket);
    } else {
      socket.close();
    }
  } else if (script.kind == "weird") {
    co_await writeText(socket, "HTTP/1.1 2\x1b[31m00 O\xc2\x9bK\xc0\r\n\r\n");
    socket.close();
  } else if (script.kind == "lvanish") {
    if (!vanish(socket)) socket.close();
  } else if (script.kind == "lclose") {
    socket.close();
  } else {
    (void)co_await readToEnd(socket);  // waits for the rest of the request until the client ends
  }
  {
    std::lock_guard lock(mutex_);
    // Removed before the end is counted, so a test woken by that count no longer finds this stream
    // in localOpen().
    localOpen_.erase(id);
  }
  recordLocalEnd();
}
