// Who may look at which tunnels on the public side: browser sessions (a random cookie value and
// a CSRF token each), what each may see (the digests of the tokens it logged in with, and its
// own id, which owns the tunnels its browser authorized), and the bound on login attempts per
// source address. Bounded in number; the oldest session makes room. Used on the gateway's
// io_context thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace gateway {

// The owner of a tunnel registered with a token: "token:" and the token's hex SHA-256 digest.
std::string tokenOwner(std::string_view token);
// The owner of a tunnel authorized in a browser: "browser:" and that browser's session id.
std::string browserOwner(std::string_view sessionId);

struct InspectSession {
  std::string id;    // the cookie's value; never logged
  std::string csrf;  // what a state-changing request must carry in X-Inspect-CSRF
  std::set<std::string> owners;  // the owners whose tunnels it sees
  std::chrono::steady_clock::time_point expires;
  size_t subscribers = 0;  // event streams open now
};

class InspectSessions {
 public:
  using Clock = std::chrono::steady_clock;
  InspectSessions(size_t most, Clock::duration life) : most_(most), life_(life) {}

  // A new session that sees its own browser's tunnels; the oldest goes when there are `most`.
  std::shared_ptr<InspectSession> create(Clock::time_point now);
  // The session of a cookie's value while it lasts; null for any other value.
  std::shared_ptr<InspectSession> find(std::string_view id, Clock::time_point now);
  void end(std::string_view id);
  size_t count() const { return sessions_.size(); }
  Clock::duration life() const { return life_; }

 private:
  size_t most_;
  Clock::duration life_;
  std::map<std::string, std::shared_ptr<InspectSession>, std::less<>> sessions_;
  std::deque<std::string> order_;  // ids, oldest first (ended ones are skipped)
};

inline constexpr char kSessionCookie[] = "inspect_session";

// The Set-Cookie field (with its CRLF) that gives a browser its session: HttpOnly, SameSite=Strict,
// Secure when `secure`, for every page under /developer-tunnels/ (the Authorize page's press
// must carry it too), expiring with the session.
std::string sessionCookieField(const InspectSessions& sessions, const InspectSession& session,
                               bool secure);

// Whether a request that changes state may: its CSRF header matches the session's, and its
// body is JSON (which a form of another site cannot send without asking first).
bool stateChangeAllowed(std::string_view sessionCsrf, std::string_view csrfHeader,
                        std::string_view contentType);

// At most `perWindow` login attempts per source address in each window; the table of sources
// holds at most `mostSources`, the stalest forgotten first, so that a flood of addresses is
// bounded too.
class LoginRate {
 public:
  using Clock = std::chrono::steady_clock;
  LoginRate(size_t perWindow, Clock::duration window, size_t mostSources)
      : perWindow_(perWindow), window_(window), mostSources_(mostSources) {}
  // Counts an attempt; false when the source is past its bound in this window.
  bool admit(const std::string& source, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    size_t attempts = 0;
  };
  size_t perWindow_;
  Clock::duration window_;
  size_t mostSources_;
  std::map<std::string, Window> sources_;
};

}  // namespace gateway
