/*
 * Reads one request head within the settings' head wait, answers a complete one from the gateway's
 * pages and any other with the page for its outcome, if it has one, then ends the stream.
 */
#include "ports/web_port.h"

#include "http/pages.h"
#include "http/request_reader.h"
#include "stream/public_connection.h"

using asio::ip::tcp;

namespace gateway {

asio::awaitable<void> serveWebPageConnection(PageServices services, tcp::socket socket,
                                             tcp::endpoint, std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  VisitorStream stream(std::move(socket));
  std::string unread;
  RequestStart start = co_await readRequestStart(stream, unread, services.settings->headWait);
  std::optional<std::string> answer;
  if (start.outcome != HeadOutcome::kComplete)
    answer = pageForIncompleteHead(services.telemetry->refusals, start, false);
  else
    answer = co_await answerGatewayPage(services, stream, unread, std::move(start));
  // No answer means nothing is written here and the stream just ends.
  if (answer) (void)co_await stream.writeAll(asio::buffer(*answer));  // ending anyway
  stream.end();
}

}  // namespace gateway
