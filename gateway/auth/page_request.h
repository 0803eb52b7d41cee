// The gateway's own pages, one request at a time, the same on the public side (under the Host of
// the gateway's domain) and on -web: the browser authorization page at /developer-tunnels/auth
// with its buttons, and a 404 page for any other path.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/settings.h"
#include "core/telemetry.h"
#include "http/request_reader.h"
#include "inspect/sessions.h"
#include "tunnels/registry.h"

namespace gateway {

// What the gateway's pages use; shared by the ports that serve them.
struct PageServices {
  std::shared_ptr<const Settings> settings;  // the domain, the browser wait, the head wait
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Telemetry> telemetry;  // the refusal log
  // The inspector's browser sessions: the browser that presses Authorize owns the tunnel's
  // traffic. Null: -inspect off.
  std::shared_ptr<InspectSessions> inspectSessions{};
};

// The whole answer to the request whose head `start` holds, reading the rest of a posted form
// from `unread` and then the stream (within the head's time limit); none when the form did not
// arrive. The stream stays open: its owner writes the answer and ends it.
asio::awaitable<std::optional<std::string>> answerGatewayPage(PageServices services,
                                                              VisitorStream& stream,
                                                              std::string& unread,
                                                              RequestStart start);

}  // namespace gateway
