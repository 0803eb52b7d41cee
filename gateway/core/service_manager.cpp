/*
 * Speaks systemd's notification protocol and owns the descriptors passed at start until someone
 * takes them. The constructor reads the environment once and fixes present_, which the notices and
 * the store calls check before sending. Passed descriptors wait in passed_; storedDescriptors()
 * moves them out by name prefix, and the destructor closes those left.
 */
#include "core/service_manager.h"

#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace gateway {

namespace {

constexpr char kNoManager[] =
    "no service manager: NOTIFY_SOCKET is not set, so readiness is not reported and no "
    "descriptor outlives the process";
constexpr size_t kLongestName = 255;

void notify(const std::string& state) {
  // A lost notice costs the manager's view of one state change, never the gateway's work.
  (void)sd_notify(0, state.c_str());
}

// A ':' separates names in the list the manager passes back, and a line break would begin another
// field of the notice.
bool isValidName(const std::string& name) {
  if (name.empty() || name.size() > kLongestName) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7e || c == ':') return false;
  }
  return true;
}

}  // namespace

ServiceManager::ServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  present_ = socket != nullptr && *socket != '\0';
  char** names = nullptr;
  // The 1 unsets the environment variables. On an error the count is negative and the loop below
  // does not run.
  const int count = sd_listen_fds_with_names(1, &names);
  for (int i = 0; i < count; ++i) {
    const char* name = names && names[i] ? names[i] : "unknown";
    // Passed descriptors are numbered upwards without gaps from SD_LISTEN_FDS_START, which is 3,
    // so the second one is 4.
    passed_.push_back(StoredDescriptor{name, SD_LISTEN_FDS_START + i});
  }
  if (names) {
    // The array and each string in it belong to the caller, and a null entry ends the array.
    for (int i = 0; names[i]; ++i) std::free(names[i]);
    std::free(names);
  }
}

ServiceManager::~ServiceManager() {
  for (const StoredDescriptor& d : passed_) ::close(d.fd);
}

void ServiceManager::ready(const std::string& status) {
  if (present_) {
    notify("READY=1\nSTATUS=" + status);
  } else if (!toldAbsent_) {
    logLine(kNoManager);
    toldAbsent_ = true;
  }
}

void ServiceManager::reloading() {
  if (!present_) return;
  // Newer managers match the reload to this notice by its time.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Microseconds: 12 s and 345678901 ns give 12345678.
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  notify("RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceManager::stopping() {
  if (present_) notify("STOPPING=1\nSTATUS=stopping");
}

void ServiceManager::mainPid(pid_t pid) {
  if (present_) notify("MAINPID=" + std::to_string(pid));
}

// An empty Status means success. The name is checked before it is put into the notice.
Status ServiceManager::storeDescriptor(const std::string& name, int fd) {
  if (!present_) return Error{"no service manager to keep " + name};
  if (!isValidName(name)) return Error{"not a descriptor name: " + name};
  const std::string state = "FDSTORE=1\nFDNAME=" + name;
  const int sent = sd_pid_notify_with_fds(0, 0, state.c_str(), &fd, 1);
  // A failure comes back as a negative errno value, hence the changed sign for strerror.
  if (sent < 0)
    return Error{"cannot keep " + name + " with the service manager: " + std::strerror(-sent)};
  return std::nullopt;
}

void ServiceManager::removeStoredDescriptor(const std::string& name) {
  if (present_ && isValidName(name)) notify("FDSTOREREMOVE=1\nFDNAME=" + name);
}

std::vector<StoredDescriptor> ServiceManager::storedDescriptors(std::string_view namePrefix) {
  std::vector<StoredDescriptor> taken, left;
  for (StoredDescriptor& d : passed_) {
    if (std::string_view(d.name).substr(0, namePrefix.size()) == namePrefix)
      taken.push_back(std::move(d));
    else
      left.push_back(std::move(d));
  }
  // Only what was not taken stays, so the destructor does not close a descriptor the caller now
  // owns.
  passed_ = std::move(left);
  return taken;
}

}  // namespace gateway
