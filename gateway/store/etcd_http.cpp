#include "store/etcd_http.h"

#include <asio/write.hpp>

#include "store/json.h"
#include "common/net.h"
#include "http/beast_parser.h"
#include "common/no_throw.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace http = boost::beast::http;

namespace {

constexpr size_t kMostKeptConnections = 16;
constexpr size_t kMostAnswer = 16 * 1024 * 1024;  // a range of every name of a large cluster
constexpr size_t kMostHead = 16 * 1024;
constexpr size_t kReadSize = 16 * 1024;
constexpr char kPastDeadline[] = "no answer before the caller's deadline";

using Parser = http::response_parser<http::string_body>;

// The text of a refused call: the store's own message when its body has one.
Error callError(const std::string& path, unsigned status, const std::string& body) {
  std::string message;
  if (Result<JsonValue> parsed = parseJson(body); parsed.ok()) {
    message = parsed.value().textAt("message");
    if (message.empty()) message = parsed.value().textAt("error");
  }
  return Error{"etcd " + path + ": HTTP " + std::to_string(status) +
               (message.empty() ? "" : ": " + message)};
}

// Feeds the parser what `buffer` holds and drops what it took; need_more when it waits for
// more bytes.
boost::beast::error_code feedParser(Parser& parser, std::string& buffer) {
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
  buffer.erase(0, used);
  return ec;
}

// Reads one answer into `parser`; `received` tells whether any byte came (a kept connection
// that the store closed meanwhile fails before its first).
asio::awaitable<Status> readAnswer(tcp::socket& socket, Parser& parser, bool& received,
                                   bool& leftOver) {
  std::string buffer;
  for (;;) {
    while (!buffer.empty()) {
      const size_t before = buffer.size();
      const boost::beast::error_code ec = feedParser(parser, buffer);
      if (ec == http::error::need_more) break;
      if (ec) co_return Error{"etcd answer: " + ec.message()};
      if (parser.is_done()) {
        leftOver = !buffer.empty();
        co_return std::nullopt;
      }
      if (buffer.size() == before) break;  // it took nothing
    }
    const size_t old = buffer.size();
    buffer.resize(old + kReadSize);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + old, kReadSize),
                                                   kNoThrow);
    buffer.resize(old + n);
    if (n > 0) received = true;
    if (ec) {
      // An end is an answer's end only after some of it came (an answer without a length);
      // Beast asserts that it got some.
      if (ec == asio::error::eof && buffer.empty() && parser.got_some()) {
        boost::beast::error_code end;
        parser.put_eof(end);
        if (!end && parser.is_done()) co_return std::nullopt;
      }
      if (!buffer.empty()) continue;  // parse what came before the end
      co_return errorFrom("etcd answer", ec);
    }
  }
}

// What is left of `limit` before `until`; zero or less when nothing is.
std::chrono::milliseconds boundedBy(std::chrono::milliseconds limit, CallDeadline until) {
  if (until == kNoCallDeadline) return limit;
  // Rounded up: a limit a little short of `until` would leave a call that fails just before it.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return std::min(limit, left);
}

}  // namespace

void StreamedCall::stop() {
  stopped = true;
  if (socket) closeQuietly(*socket);
}

Result<std::string> etcdEndpointAddress(const std::string& url) {
  std::string rest = url;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  else if (rest.find("://") != std::string::npos)
    return Error{"etcd endpoint " + url + ": only http:// is spoken"};
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  Result<HostPort> split = splitAddress(rest);
  if (!split.ok() || split.value().host.empty() || split.value().port.empty())
    return Error{"etcd endpoint " + url + " must be http://host:port"};
  return rest;
}

EtcdHttp::EtcdHttp(std::vector<std::string> endpoints, std::chrono::milliseconds limit,
                   EtcdCredentials credentials)
    : limit_(limit), credentials_(std::move(credentials)) {
  for (const std::string& url : endpoints) {
    Result<std::string> address = etcdEndpointAddress(url);
    endpoints_.push_back(address.ok() ? address.value() : url);  // a bad one fails its connects
  }
}

std::string EtcdHttp::requestText(const std::string& path, const std::string& body) const {
  const std::string authorization =
      token_.empty() || path == kEtcdAuthenticatePath ? "" : "\r\nAuthorization: " + token_;
  return "POST " + path + " HTTP/1.1\r\nHost: " + endpoints_[current_] + authorization +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

asio::awaitable<Result<tcp::socket>> EtcdHttp::connectAny(CallDeadline until) {
  Error last{"no etcd endpoint"};
  for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
    const std::chrono::milliseconds limit = boundedBy(limit_, until);
    if (limit.count() <= 0) co_return Error{std::string("etcd: ") + kPastDeadline};
    Result<tcp::socket> socket = co_await connectTcp(endpoints_[current_], limit);
    if (socket.ok()) co_return std::move(socket.value());
    last = socket.error();
    idle_.clear();  // they were the old endpoint's
    current_ = (current_ + 1) % endpoints_.size();
  }
  co_return last;
}

asio::awaitable<Status> EtcdHttp::haveToken(CallDeadline until) {
  if (!credentials_.any() || !token_.empty()) co_return std::nullopt;
  unsigned refused = 0;
  const std::string body = composeAuthenticate(credentials_);
  Result<std::string> answer = co_await send(kEtcdAuthenticatePath, body, {}, nullptr, refused, until);
  if (!answer.ok() && refused != 0)
    co_return Error{"etcd refused the user " + credentials_.user + ": " + answer.error().text};
  if (!answer.ok()) co_return answer.error();
  Result<std::string> token = tokenOfAuthenticate(answer.value());
  if (!token.ok()) co_return token.error();
  token_ = token.value();
  co_return std::nullopt;
}

asio::awaitable<Result<std::string>> EtcdHttp::post(std::string path, std::string body,
                                                    std::chrono::milliseconds limit,
                                                    SentTime* sentAt, CallDeadline until) {
  Status noToken = co_await haveToken(until);
  if (noToken) co_return *noToken;
  unsigned refused = 0;
  const std::string used = token_;
  Result<std::string> answer = co_await send(path, body, limit, sentAt, refused, until);
  // A token that the store no longer knows (it lapsed unused, or the store restarted) is
  // refused before the call is acted on: a new one (unless another call got one meanwhile), and
  // the call once more.
  if (refused != 401 || !credentials_.any()) co_return answer;
  if (token_ == used) token_.clear();
  noToken = co_await haveToken(until);
  if (noToken) co_return *noToken;
  Result<std::string> again = co_await send(path, body, limit, sentAt, refused, until);
  co_return again;
}

asio::awaitable<Result<std::string>> EtcdHttp::send(std::string path, std::string body,
                                                    std::chrono::milliseconds limit,
                                                    SentTime* sentAt, unsigned& refusedWith,
                                                    CallDeadline until) {
  const std::chrono::milliseconds perTry = limit.count() > 0 ? limit : limit_;
  Error last{"no etcd endpoint"};
  // One more try than endpoints; a kept connection that the store closed meanwhile (every one of
  // them, when the member died) is no try, up to as many as can be kept.
  size_t stale = 0;
  for (size_t attempt = 0; attempt <= endpoints_.size();) {
    const std::chrono::milliseconds thisTry = boundedBy(perTry, until);
    if (thisTry.count() <= 0) co_return Error{"etcd " + path + ": " + kPastDeadline};
    std::optional<tcp::socket> socket;
    const bool reused = !idle_.empty();
    if (reused) {
      socket.emplace(std::move(idle_.back()));
      idle_.pop_back();
    } else {
      Result<tcp::socket> fresh = co_await connectAny(until);
      if (!fresh.ok()) co_return fresh.error();
      socket.emplace(std::move(fresh.value()));
    }
    const size_t endpoint = current_;
    Parser parser;
    parser.eager(true);
    parser.body_limit(kMostAnswer);
    parser.header_limit(kMostHead);
    bool received = false, leftOver = false, late = false;
    std::chrono::steady_clock::time_point sent;
    Status failed;
    {
      // The try's limit counts from here: a connect that took its time leaves less of `until`.
      Deadline deadline(*socket, boundedBy(thisTry, until));
      const std::string request = requestText(path, body);
      sent = std::chrono::steady_clock::now();
      auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(request), kNoThrow);
      if (wec) failed = errorFrom("etcd request", wec);
      else failed = co_await readAnswer(*socket, parser, received, leftOver);
      late = deadline.expired();
      if (failed && late) failed = Error{"etcd " + path + ": no answer in time"};
    }
    if (failed) {
      closeQuietly(*socket);
      last = *failed;
      // A kept connection that the store had closed: another one, or a fresh one. A member
      // that did not answer in time is left for the next, kept connections and all.
      if (reused && !received && !late && ++stale <= kMostKeptConnections) continue;
      ++attempt;
      if (endpoint == current_) current_ = (current_ + 1) % endpoints_.size();
      idle_.clear();
      if (received) co_return last;  // the store heard it: do not send it twice elsewhere
      continue;
    }
    const http::response<http::string_body>& answer = parser.get();
    if (answer.keep_alive() && !leftOver && idle_.size() < kMostKeptConnections &&
        endpoint == current_)
      idle_.push_back(std::move(*socket));
    else
      closeQuietly(*socket);
    if (answer.result_int() != 200) {
      refusedWith = answer.result_int();
      co_return callError(path, answer.result_int(), answer.body());
    }
    if (sentAt) *sentAt = sent;
    co_return std::string(answer.body());
  }
  co_return last;
}

asio::awaitable<Status> EtcdHttp::postStreaming(std::string path, std::string body,
                                                std::shared_ptr<StreamedCall> call,
                                                size_t mostPerObject,
                                                std::chrono::milliseconds quiet,
                                                std::function<Status(const std::string&)> onObject) {
  Status noToken = co_await haveToken(kNoCallDeadline);
  if (noToken) co_return *noToken;
  Result<tcp::socket> connected = co_await connectAny();
  if (!connected.ok()) co_return connected.error();
  if (call->stopped) co_return Error{"stopped"};
  call->socket.emplace(std::move(connected.value()));
  tcp::socket& socket = *call->socket;
  const std::string request = requestText(path, body);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  if (wec) {
    closeQuietly(socket);
    co_return errorFrom("etcd " + path, wec);
  }
  Parser parser;
  parser.eager(true);
  parser.body_limit(boost::none);  // a watch runs for as long as it is kept; objects are bounded
  parser.header_limit(kMostHead);
  JsonObjectSplitter splitter(mostPerObject);
  Status inBody;
  std::vector<std::string> objects;
  // The parser keeps a reference to the callback: it lives as long as the parser.
  auto onChunkBody = [&](std::uint64_t, boost::beast::string_view piece,
                         boost::beast::error_code&) -> std::size_t {
    if (!inBody) inBody = splitter.feed(std::string_view(piece.data(), piece.size()), objects);
    return piece.size();
  };
  parser.on_chunk_body(onChunkBody);
  std::string buffer;
  Status outcome;
  for (;;) {
    while (!buffer.empty()) {
      const size_t before = buffer.size();
      const boost::beast::error_code ec = feedParser(parser, buffer);
      if (ec == http::error::need_more) break;
      if (ec) {
        outcome = Error{"etcd " + path + ": " + ec.message()};
        break;
      }
      if (parser.is_header_done() && parser.get().result_int() != 200) {
        if (parser.get().result_int() == 401) token_.clear();  // the next call gets a new one
        outcome = Error{"etcd " + path + ": HTTP " + std::to_string(parser.get().result_int())};
        break;
      }
      if (buffer.size() == before || parser.is_done()) break;  // it took nothing, or the answer is over
    }
    if (!outcome && inBody) outcome = inBody;
    for (const std::string& object : objects) {
      if (outcome) break;
      outcome = onObject(object);
    }
    objects.clear();
    if (!outcome && parser.is_done()) outcome = Error{"etcd " + path + ": the stream ended"};
    if (outcome) break;
    const size_t old = buffer.size();
    if (old > kMostHead + kReadSize) {
      outcome = Error{"etcd " + path + ": an answer line too long"};
      break;
    }
    buffer.resize(old + kReadSize);
    // A connection that died without an end (its member killed or cut off where no reset comes
    // back) would look like a store with nothing to say: silence has a limit too.
    Deadline silence(socket, quiet);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + old, kReadSize),
                                                   kNoThrow);
    buffer.resize(old + n);
    if (ec && n == 0) {
      call->quiet = silence.expired();
      outcome = call->quiet ? Error{"etcd " + path + ": nothing came for " +
                                    std::to_string(quiet.count()) + " ms"}
                            : errorFrom("etcd " + path, ec);
      break;
    }
  }
  closeQuietly(socket);
  co_return outcome;
}

}  // namespace gateway
