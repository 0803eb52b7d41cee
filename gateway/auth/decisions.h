// What the browser authorization page shows and what its buttons do, apart from how the page
// is served. Runs on the gateway's io_context thread.
#pragma once

#include <string>

#include "state/state.h"

namespace gateway {

inline constexpr char kAuthPath[] = "/developer-tunnels/auth";
inline constexpr size_t kMaxFormBody = 4096;  // the form is a few hundred bytes

struct PageAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string html;
};

// The page for a session: the subdomain asked for, the client's address, Authorize and Deny.
PageAnswer authorizationPage(State& state, const std::string& session);

// A press of a button: `action` is "authorize" or "deny", accepted only with the page's own
// form token for that session.
PageAnswer authorizationDecision(State& state, const std::string& session,
                                 const std::string& formToken, const std::string& action);

}  // namespace gateway
