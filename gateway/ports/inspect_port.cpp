/*
 * Reads one request head from a plain connection, answers it through the inspector or with the
 * page for an incomplete head, and ends the connection either way.
 */
#include "ports/inspect_port.h"

#include "http/pages.h"
#include "http/request_reader.h"

using asio::ip::tcp;

namespace gateway {

asio::awaitable<void> serveInspectConnection(std::shared_ptr<InspectServices> inspector,
                                             std::shared_ptr<const Settings> settings,
                                             tcp::socket socket, tcp::endpoint from,
                                             std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  VisitorStream stream(std::move(socket));
  std::string unread;
  RequestStart start = co_await readRequestStart(stream, unread, settings->headWait);
  if (start.outcome != HeadOutcome::kComplete) {
    // The last argument is false because a connection's only request is its first: no wait here is
    // one between kept-alive requests.
    std::optional<std::string> page = pageForIncompleteHead(*inspector->refusals, start, false);
    if (page) (void)co_await stream.writeAll(asio::buffer(*page));  // ending anyway
  } else {
    // The second field is false since this socket carries no TLS; the public port fills in its
    // visitor's there.
    InspectPlace here{true, false, from.address().to_string()};
    co_await serveInspectRequest(inspector, stream, unread, std::move(start), std::move(here));
  }
  stream.end();
}

}  // namespace gateway
