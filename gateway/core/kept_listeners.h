// The gateway's listeners kept in the service manager's descriptor store, by role, so that a
// gateway restarted after a crash listens on the very sockets it had: a client that connects in
// the gap waits in the listen queue instead of being refused. Owned by the start-up that binds
// the listeners; the descriptors it hands out belong to the caller.
#pragma once

#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/service_manager.h"

namespace gateway {

class KeptListeners {
 public:
  // Takes the listeners that `manager` passed at start; null: nothing is kept or taken.
  explicit KeptListeners(ServiceManager* manager);
  KeptListeners(const KeptListeners&) = delete;
  KeptListeners& operator=(const KeptListeners&) = delete;
  // Closes what no role took, and has the manager forget it: listeners of earlier options.
  ~KeptListeners();

  // The kept listener of `role` when it is a listening TCP socket bound to `wanted` (port 0:
  // any port of that address), else nothing; a kept one that does not match is closed and
  // forgotten by the manager, so that a new one can take its name.
  std::optional<int> take(const std::string& role, const asio::ip::tcp::endpoint& wanted);
  // Has the manager keep `fd` as the listener of `role` for the next start (logged if refused).
  void keep(const std::string& role, int fd);
  // The roles taken back so far, in order: "control 127.0.0.1:8081 public 127.0.0.1:8080".
  std::string takenText() const;

 private:
  ServiceManager* manager_;
  std::vector<StoredDescriptor> passed_;
  std::vector<std::string> taken_;
};

}  // namespace gateway
