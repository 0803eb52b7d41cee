// The upgrade command's side: it asks the gateway that listens on the handover path to start a
// binary with options, and waits for the answer. Blocking: the command does nothing else.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace gateway {

struct UpgradeAnswer {
  bool upgraded = false;
  std::string text;  // "upgraded to pid P", or why not
  // False when no gateway listens at the path (no socket there, or a stale one): nothing was
  // asked, so the running gateway, if any, takes no upgrades there.
  bool reached = true;
};

// Sends `binary` and `options` to the gateway at `path` and waits at most `wait` for its answer;
// fails when it cannot reach that gateway for another reason than that none listens there, or
// when the answer does not come in time.
Result<UpgradeAnswer> requestUpgrade(const std::string& path, const std::string& binary,
                                     const std::vector<std::string>& options,
                                     std::chrono::milliseconds wait);

// The running program's own binary, as the kernel names it.
Result<std::string> ownBinary();

}  // namespace gateway
