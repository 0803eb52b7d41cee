// What the browser authorization page shows and what its buttons do, apart from how the page
// is served. Runs on the gateway's io_context thread.
#pragma once

#include <chrono>
#include <string>

#include "core/refusal_log.h"
#include "tunnels/registry.h"

namespace gateway {

inline constexpr char kAuthPath[] = "/developer-tunnels/auth";
inline constexpr size_t kMaxFormBody = 4096;  // the form is a few hundred bytes

// What the page reads and decides with: the tunnels waiting for the browser, how long they may
// wait, and the log of refused presses. All must outlive the call.
struct Authorizations {
  Registry& registry;
  RefusalLog& refusals;
  std::chrono::milliseconds browserWait;
};

struct PageAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string html;
};

// The page for a session: the subdomain asked for, the client's address, Authorize and Deny.
PageAnswer authorizationPage(const Authorizations& auth, const std::string& session);

// A press of a button: `action` is "authorize" or "deny", accepted only with the page's own
// form token for that session.
PageAnswer authorizationDecision(const Authorizations& auth, const std::string& session,
                                 const std::string& formToken, const std::string& action);

}  // namespace gateway
