#include "inspect/replay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>

#include "common/net.h"
#include "common/no_throw.h"
#include "http/framing.h"
#include "limits/deadline.h"
#include "stream/read_more.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

bool isFieldValue(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

bool isTarget(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Fields the replay composes itself: its framing and its connection are its own.
bool composedAnew(std::string_view name) {
  for (const std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection",
                                     "Keep-Alive", "Upgrade", "TE", "Trailer", "Expect"})
    if (sameName(name, own)) return true;
  return false;
}

struct UnderWay {  // one place that counts a replay out, on every path
  std::shared_ptr<size_t> count;
  ~UnderWay() { --*count; }
};

asio::awaitable<void> runReplay(ReplayServices services, std::shared_ptr<Tunnel> tunnel,
                                std::shared_ptr<CapturedRequest> entry, std::string bytes) {
  UnderWay counted{services.underWay};
  TunnelStream opened = co_await services.opener->open(
      tunnel, StreamAsk{.mayTakeReady = true, .refillsReady = true},
      "inspector replay " + entry->method);
  if (opened.outcome != TunnelStream::Outcome::kOpened) {
    services.capture->finish(entry, 0, false);
    co_return;
  }
  tcp::socket data = std::move(*opened.stream->data);
  std::string pending = std::move(opened.stream->fromData);
  ExchangeTap& tap = *entry->tap;
  auto [writeError, written] = co_await asio::async_write(data, asio::buffer(bytes), kNoThrow);
  tap.copyRequest(std::string_view(bytes).substr(0, written));
  int status = 0;
  bool whole = false;
  if (!writeError) {
    MessageFraming answer = MessageFraming::answer(
        entry->method == "HEAD" ? AnswerTo::kHead : AnswerTo::kOther);
    for (;;) {
      if (!pending.empty()) {
        Result<size_t> taken = answer.feed(pending);
        if (!taken.ok()) break;
        if (answer.headDone()) status = answer.answerHead().status;
        tap.copyAnswer(std::string_view(pending).substr(0, taken.value()));
        pending.erase(0, taken.value());
        if (answer.done() && status / 100 == 1 && status != 101) {
          answer = MessageFraming::answer(AnswerTo::kOther);
          continue;
        }
        if (answer.done()) {
          whole = true;
          break;
        }
        if (taken.value() > 0) continue;
      }
      asio::error_code ec;
      {
        Deadline deadline(data, services.answerWait);
        ec = co_await readMore(data, pending, kReadChunk);
      }
      if (ec) {
        whole = !answer.finishAtEnd().has_value() && answer.headDone();
        break;
      }
    }
  }
  closeQuietly(data);  // which ends the stream at the client
  services.capture->finish(entry, status, whole);
}

}  // namespace

Result<ReplayRequest> capturedRequest(const CapturedRequest& entry) {
  if (!entry.tap) return Error{"nothing was captured of this request"};
  const ExchangeTap& tap = *entry.tap;
  if (tap.requestSeen > tap.request.size())
    return Error{"the request's body was cut when it was captured: edit it to replay it"};
  const MessageView view = viewMessage(tap.request, false);
  if (!view.headWhole) return Error{"the request's head was not captured whole"};
  ReplayRequest request;
  request.method = entry.method;
  request.target = entry.target;
  request.headers = view.headers;
  request.body = view.body;
  return request;
}

Result<std::string> composeReplay(const ReplayRequest& request) {
  if (!isToken(request.method)) return Error{"the method is no HTTP token"};
  if (!isTarget(request.target)) return Error{"the path is empty or holds spaces or controls"};
  std::string bytes = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return Error{"a header's name is no HTTP token"};
    if (!isFieldValue(value)) return Error{"a header's value holds a control character"};
    if (composedAnew(name)) continue;
    bytes += name + ": " + value + "\r\n";
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH")
    bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  bytes += request.body;
  return bytes;
}

std::shared_ptr<CapturedRequest> startReplay(const ReplayServices& services,
                                             const CapturedRequest& original,
                                             const ReplayRequest& request, std::string bytes) {
  if (*services.underWay >= services.mostAtOnce) return nullptr;
  std::shared_ptr<Tunnel> tunnel = services.registry->activeTunnel(original.tunnel);
  if (!tunnel) return nullptr;
  const size_t headSize = bytes.find("\r\n\r\n") + 4;
  std::shared_ptr<CapturedRequest> entry = services.capture->begin(
      RequestOpening{original.tunnel, original.owner, request.method, request.target,
                     original.visitor, original.https, headSize, original.id});
  ++*services.underWay;
  const asio::any_io_executor executor = tunnel->control.get_executor();
  asio::co_spawn(executor, runReplay(services, std::move(tunnel), entry, std::move(bytes)),
                 asio::detached);
  return entry;
}

}  // namespace gateway
