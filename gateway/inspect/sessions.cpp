#include "inspect/sessions.h"

#include <openssl/evp.h>

#include <cctype>

#include "core/secrets.h"

namespace gateway {

std::string tokenOwner(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr);
  return "token:" + hexOf(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string browserOwner(std::string_view sessionId) {
  return "browser:" + std::string(sessionId);
}

std::shared_ptr<InspectSession> InspectSessions::create(Clock::time_point now) {
  while (sessions_.size() >= most_ && !order_.empty()) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
  auto session = std::make_shared<InspectSession>();
  session->id = newSecretId() + newSecretId();  // 256 bits
  session->csrf = newSecretId();
  session->owners.insert(browserOwner(session->id));
  session->expires = now + life_;
  sessions_.emplace(session->id, session);
  order_.push_back(session->id);
  // Ended sessions leave their ids behind: the order is compacted once it holds twice as many.
  if (order_.size() > 2 * most_) {
    std::deque<std::string> live;
    for (std::string& id : order_)
      if (sessions_.count(id)) live.push_back(std::move(id));
    order_ = std::move(live);
  }
  return session;
}

std::shared_ptr<InspectSession> InspectSessions::find(std::string_view id, Clock::time_point now) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  if (found->second->expires <= now) {
    sessions_.erase(found);
    return nullptr;
  }
  return found->second;
}

void InspectSessions::end(std::string_view id) {
  const auto found = sessions_.find(id);
  if (found != sessions_.end()) sessions_.erase(found);
}

std::string sessionCookieField(const InspectSessions& sessions, const InspectSession& session,
                               bool secure) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sessions.life()).count();
  return std::string("Set-Cookie: ") + kSessionCookie + "=" + session.id +
         "; Path=/developer-tunnels/; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(seconds) + (secure ? "; Secure" : "") + "\r\n";
}

bool stateChangeAllowed(std::string_view sessionCsrf, std::string_view csrfHeader,
                        std::string_view contentType) {
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  std::string lower;
  for (const char c : type) {
    if (c != ' ' && c != '\t')
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return !csrfHeader.empty() && !sessionCsrf.empty() && sameSecret(csrfHeader, sessionCsrf) &&
         lower == "application/json";
}

bool LoginRate::admit(const std::string& source, Clock::time_point now) {
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= mostSources_) {
      // Forget the source whose window began longest ago (or any whose window is over).
      auto stalest = sources_.begin();
      for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        if (now - it->second.start >= window_) {
          stalest = it;
          break;
        }
        if (it->second.start < stalest->second.start) stalest = it;
      }
      sources_.erase(stalest);
    }
    found = sources_.emplace(source, Window{now, 0}).first;
  }
  Window& w = found->second;
  if (now - w.start >= window_) w = Window{now, 0};
  if (w.attempts >= perWindow_) return false;
  ++w.attempts;
  return true;
}

}  // namespace gateway
