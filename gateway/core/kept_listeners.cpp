/*
 * Takes listening sockets back from the service manager's descriptor store at start and stores
 * them again under a name made from their role. The constructor takes over the passed descriptors,
 * take() hands a fitting one to the caller and closes the rest of that role, and the destructor
 * closes what no role asked for. For one role take() must come before keep(), because a mismatch
 * makes take() remove whatever the manager holds under that name. The manager is held by plain
 * pointer and must outlive this object, whose destructor may still call it.
 */
#include "core/kept_listeners.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "common/log.h"

namespace gateway {

namespace {

// Every listener's name in the store starts so; other descriptors there are not a listener's.
constexpr char kNamePrefix[] = "listener-";
constexpr char kDropped[] = "service manager: a kept listener no longer fits, closed: ";
constexpr char kNotKept[] = "service manager: listener not kept: ";

std::string storeName(const std::string& role) { return kNamePrefix + role; }

// Where a listening TCP socket is bound; nothing for any other descriptor.
std::optional<asio::ip::tcp::endpoint> listeningEndpoint(int fd) {
  // A descriptor that is no socket at all fails this first call, so a stored file or pipe ends
  // here.
  int listening = 0, type = 0;
  socklen_t size = sizeof(listening);
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
    return std::nullopt;
  size = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return std::nullopt;
  asio::ip::tcp::endpoint bound;
  socklen_t length = sizeof(sockaddr_storage);
  sockaddr_storage address{};
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  // A listening Unix stream socket passes both checks above; only its family tells it from TCP.
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
  if (length > bound.capacity()) return std::nullopt;
  std::memcpy(bound.data(), &address, length);
  bound.resize(length);
  return bound;
}

bool fits(const asio::ip::tcp::endpoint& bound, const asio::ip::tcp::endpoint& wanted) {
  return bound.address() == wanted.address() &&
         (wanted.port() == 0 || bound.port() == wanted.port());
}

}  // namespace

KeptListeners::KeptListeners(ServiceManager* manager) : manager_(manager) {
  if (manager_) passed_ = manager_->storedDescriptors(kNamePrefix);
}

KeptListeners::~KeptListeners() {
  for (const StoredDescriptor& d : passed_) {
    logLine(kDropped + d.name + " (no such listener now)");
    ::close(d.fd);
    // No null check is needed: passed_ has entries only when there was a manager to fill it.
    manager_->removeStoredDescriptor(d.name);
  }
}

std::optional<int> KeptListeners::take(const std::string& role,
                                       const asio::ip::tcp::endpoint& wanted) {
  const std::string name = storeName(role);
  std::optional<int> found;
  bool dropped = false;
  for (auto d = passed_.begin(); d != passed_.end();) {
    if (d->name != name) {
      ++d;
      continue;
    }
    std::optional<asio::ip::tcp::endpoint> bound = listeningEndpoint(d->fd);
    if (!found && bound && fits(*bound, wanted)) {
      found = d->fd;
      std::ostringstream text;
      text << role << " " << *bound;
      taken_.push_back(text.str());
    } else {
      logLine(kDropped + name + (bound ? " (bound elsewhere)" : " (not a TCP listener)"));
      ::close(d->fd);
      dropped = true;
    }
    // Handed out or closed, the descriptor leaves the list, or the destructor would close it
    // again.
    d = passed_.erase(d);
  }
  // The manager forgets by name, taking the one taken back with the stale ones; keep() stores
  // the listener of this role again next. A socket stored twice is kept once.
  if (dropped) manager_->removeStoredDescriptor(name);
  return found;
}

void KeptListeners::keep(const std::string& role, int fd) {
  if (!manager_ || !manager_->present()) return;
  if (Status kept = manager_->storeDescriptor(storeName(role), fd)) logLine(kNotKept + kept->text);
}

std::string KeptListeners::takenText() const {
  std::string text;
  for (const std::string& t : taken_) text += (text.empty() ? "" : " ") + t;
  return text;
}

}  // namespace gateway
