// What the browser authorization page shows and what its buttons do, apart from how it is
// served (on the public side under the gateway's domain, or on -web by an HTTP library). Runs
// on the gateway's io_context thread.
#pragma once

#include <string>

#include "gateway_state.h"

inline constexpr char kAuthPath[] = "/developer-tunnels/auth";
inline constexpr size_t kMaxFormBody = 4096;  // the form is a few hundred bytes

struct PageAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string html;
};

// The page for a session: the subdomain asked for, the client's address, Authorize and Deny.
PageAnswer authorizationPage(GatewayState& gateway, const std::string& session);

// A press of a button: `action` is "authorize" or "deny", accepted only with the page's own
// form token for that session.
PageAnswer authorizationDecision(GatewayState& gateway, const std::string& session,
                                 const std::string& formToken, const std::string& action);

// The page for a failure of the server itself (the gateway did not answer in time).
PageAnswer gatewayBusyPage();
