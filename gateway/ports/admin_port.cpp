#include "ports/admin_port.h"

#include <optional>
#include <string>
#include <string_view>

#include "ports/metrics_text.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "http/request_reader.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kHealthPath = "/health";
constexpr char kTextType[] = "text/plain; charset=utf-8";

std::string plainAnswer(std::string_view status, std::string_view type, std::string_view body,
                        std::string_view extraHeaders = {}) {
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nContent-Type: ";
  answer += type;
  answer += "\r\nContent-Length: " + std::to_string(body.size());
  answer += "\r\nCache-Control: no-store\r\n";
  answer += extraHeaders;
  answer += "Connection: close\r\n\r\n";
  answer += body;
  return answer;
}

// The path of an origin-form target, without its query.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// 200 with "ready", or 503 with why not: a front's check needs only the status, an operator
// reads the line.
std::string healthAnswer(Readiness readiness) {
  const std::string reason = std::string(readinessReason(readiness)) + "\n";
  if (readiness == Readiness::kReady) return plainAnswer("200 OK", kTextType, reason);
  return plainAnswer("503 Service Unavailable", kTextType, reason);
}

// The answer to what was read of the request; none when the connection ended before a head.
std::optional<std::string> answerFor(const RequestStart& start,
                                     const AdminPortServices& services) {
  switch (start.outcome) {
    case HeadOutcome::kComplete:
      break;
    case HeadOutcome::kTooLarge:
      return plainAnswer("431 Request Header Fields Too Large", kTextType,
                         "The request head is larger than 64 KiB.\n");
    case HeadOutcome::kRefused:
      return plainAnswer("400 Bad Request", kTextType, "The request's framing is invalid.\n");
    case HeadOutcome::kHostDisagrees:
      return plainAnswer("400 Bad Request", kTextType,
                         "The request's target names another host than its Host header.\n");
    case HeadOutcome::kTimedOut:
      return plainAnswer("408 Request Timeout", kTextType,
                         "The request head did not arrive in time.\n");
    case HeadOutcome::kEnded:
      return std::nullopt;
  }
  const RequestHead& head = start.framing->requestHead();
  const std::string_view path = pathOf(head.target);
  const bool metrics = services.showsMetrics && path == kMetricsPath;
  if (!metrics && path != kHealthPath)
    return plainAnswer("404 Not Found", kTextType,
                       services.showsMetrics ? "Only /metrics and /health are served here.\n"
                                             : "Only /health is served here.\n");
  // The path exists, so another method is told which one it takes rather than that it is not.
  if (head.method != "GET")
    return plainAnswer("405 Method Not Allowed", kTextType,
                       std::string(path) + " takes GET only.\n", "Allow: GET\r\n");
  if (!metrics) return healthAnswer(services.readiness());
  return plainAnswer("200 OK", kMetricsContentType, metricsText(*services.telemetry));
}

}  // namespace

asio::awaitable<void> serveAdminConnection(std::shared_ptr<const AdminPortServices> services,
                                           tcp::socket socket, tcp::endpoint,
                                           std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  VisitorStream stream(std::move(socket));
  const std::chrono::milliseconds headWait = services->settings->headWait;
  // The head's own limit runs inside the reader; this one bounds the answer's write as well,
  // and comes later, so that a head cut off at its limit still gets its 408.
  Deadline deadline(stream.socket(), 2 * headWait);
  std::string unread;
  const RequestStart start = co_await readRequestStart(stream, unread, headWait);
  const std::optional<std::string> answer = answerFor(start, *services);
  if (answer) (void)co_await stream.writeAll(asio::buffer(*answer));  // ending anyway
  stream.end();
}

}  // namespace gateway
