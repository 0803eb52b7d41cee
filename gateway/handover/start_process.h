// Starting the new gateway binary as a child of the running one (so that it stays in the
// service's control group), with one descriptor left open across exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace gateway {

// Starts `binary` with `args` (after the program name), with standard input, output and error
// and `keptOpen` (under its own number) as its only descriptors. Fails when fork fails; a binary
// that cannot be run exits with status 127.
Result<pid_t> startProcess(const std::string& binary, const std::vector<std::string>& args,
                           int keptOpen);

// "exited with status 2", "was killed by signal 9", or "is still running" when it has not
// ended within `wait`, in which case it is killed. Reaps the child either way.
std::string reapProcess(pid_t pid, std::chrono::milliseconds wait);

}  // namespace gateway
