// The traffic inspector's HTTP side, one request per connection: its page (shipped in the
// binary), its session and login, the captured requests as JSON, their live events, replay and
// the HAR export. Served on the loopback listener, where it shows every tunnel of the gateway,
// and under the gateway's own domain on the public side, where a session sees only its owners'
// tunnels. The stream stays its owner's, who ends it after the call.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/refusal_log.h"
#include "http/request_reader.h"
#include "inspect/capture.h"
#include "inspect/events.h"
#include "inspect/replay.h"
#include "inspect/sessions.h"
#include "stream/visitor_stream.h"

namespace gateway {

inline constexpr char kInspectPath[] = "/developer-tunnels/inspect";

struct InspectServices {
  std::shared_ptr<Capture> capture;
  std::shared_ptr<InspectSessions> sessions;
  std::shared_ptr<LoginRate> logins;
  std::shared_ptr<InspectEvents> events;
  ReplayServices replay;
  RefusalLog* refusals = nullptr;  // must outlive the services
  std::string version;             // the HAR's creator
  std::chrono::milliseconds headWait{30000};  // how long a request's body may take to arrive
  size_t subscribersPerSession = 4;
  // What the loopback listener's page sends with a change: it has no session, and a page of
  // another site must still not make one.
  std::string loopbackCsrf;
};

// Where a request came: the loopback listener sees every tunnel; the public side goes by
// sessions, under kInspectPath, with Secure cookies over HTTPS.
struct InspectPlace {
  bool loopback = false;
  bool overTls = false;
  std::string source;  // the visitor's address: what the login bound counts
};

// Answers the request whose head `start` holds (reading a posted body from `unread`, then the
// stream), and writes the answer; an event stream goes on until its subscriber falls behind or
// the stream fails.
asio::awaitable<void> serveInspectRequest(std::shared_ptr<InspectServices> services,
                                          VisitorStream& stream, std::string& unread,
                                          RequestStart start, InspectPlace place);

// Connects the capture's changes to the events: call once the services are built.
void publishCaptureEvents(const std::shared_ptr<InspectServices>& services);

}  // namespace gateway
