// The gateway's side of the service manager's notification protocol (systemd's sd_notify): it
// says when it is ready, reloading or stopping, names a new main process, and keeps descriptors
// in the manager's store so that a restarted gateway gets them back. Without a manager (no
// NOTIFY_SOCKET) every call does nothing and the gateway works as it does on its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace gateway {

// A descriptor the manager handed back at start, under the name it was stored with.
struct StoredDescriptor {
  std::string name;
  int fd = -1;
};

class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET and the descriptors passed at start (unsetting LISTEN_FDS, so that no
  // child takes them for its own).
  ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  // Closes the passed descriptors that nobody took.
  ~ServiceManager();

  bool present() const { return present_; }

  // READY=1 with STATUS=`status`: start-up (or a reload) is done. Without a manager the first
  // call logs "no service manager: ..." instead, after the line of the addresses it listens on.
  void ready(const std::string& status);
  // RELOADING=1: the gateway reads its settings again; ready() follows when it is done.
  void reloading();
  // STOPPING=1: the gateway ends its tunnels and exits.
  void stopping();
  // MAINPID=: the process that the manager watches from now on (a gateway upgraded in place).
  void mainPid(pid_t pid);

  // FDSTORE=1 with FDNAME=`name`: the manager keeps a duplicate of `fd` until it is removed or
  // the service stops; the caller still owns `fd`. A name is ASCII without ':' or controls, at
  // most 255 bytes. Fails without a manager, or when the manager refuses it.
  [[nodiscard]] Status storeDescriptor(const std::string& name, int fd);
  // FDSTOREREMOVE=1: the manager closes every descriptor it keeps under `name`.
  void removeStoredDescriptor(const std::string& name);

  // The descriptors passed at start whose names begin with `namePrefix`, each handed out once:
  // the caller owns them from then on.
  std::vector<StoredDescriptor> storedDescriptors(std::string_view namePrefix);

 private:
  bool present_ = false;
  bool toldAbsent_ = false;
  std::vector<StoredDescriptor> passed_;
};

}  // namespace gateway
