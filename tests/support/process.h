// Runs a built program as a user would and collects what it printed and how it ended.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ProcessResult {
  std::string out;      // standard output
  std::string err;      // standard error
  int exitStatus = -1;  // -1 when it was killed at the limit or by a signal
};

// Starts `argv` (argv[0] is the path as invoked) and waits for it to end, killing it after the
// limit. Standard input is empty.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         std::chrono::seconds limit = std::chrono::seconds(20));

// Replaces the time stamp of every log line ("2026/12/15 21:48:13 ") with "<time> ", after
// checking its shape; a malformed stamp is left as it is, so the comparison shows it.
std::string maskTimeStamps(const std::string& log);
