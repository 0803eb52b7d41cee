// A built program kept running while a test talks to it: its output is collected as it comes,
// and its open descriptors and resident size can be read at any time (Linux /proc). POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class RunningProcess {
 public:
  struct Options {
    // Soft and hard limit on open files for the child, set before it starts.
    std::optional<unsigned long> openFileLimit;
  };

  // Starts `argv` (argv[0] is the path) with empty standard input.
  explicit RunningProcess(const std::vector<std::string>& argv, Options options = {});
  // Kills the child (by its PID) if it still runs, and reaps it.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  std::string out() const;
  std::string err() const;
  // Waits until standard error (or output) holds `text` `count` times, at most `limit`.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit, size_t count = 1);
  bool waitForOut(const std::string& text, std::chrono::milliseconds limit, size_t count = 1);

  // Waits for the child to end; its exit status, or -1 when it was killed or the limit passed
  // (then it is killed).
  int wait(std::chrono::milliseconds limit);

  // Entries in /proc/<pid>/fd, and VmRSS from /proc/<pid>/status in KiB; 0 when unreadable.
  size_t openDescriptors() const;
  size_t residentKiB() const;
  // The largest resident size the child has had so far (VmHWM; after wait(), from its usage,
  // which Linux counts from the fork: it includes the copy of the test process that the child
  // was until its exec, whose size forkedFromKiB() tells).
  size_t highWaterKiB() const;
  size_t forkedFromKiB() const { return forkedFromKiB_; }

 private:
  void collect(int outFd, int errFd);
  size_t statusKiB(const std::string& field) const;
  static size_t ownResidentKiB();
  bool waitFor(const std::string RunningProcess::*stream, const std::string& text,
               std::chrono::milliseconds limit, size_t count);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = -1;
  size_t peakResidentKiB_ = 0;
  size_t forkedFromKiB_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outputClosed_ = false;
  bool stop_ = false;  // tells the collecting thread to stop
  std::thread collector_;
};

// How many times `text` occurs in `haystack`.
size_t countOf(const std::string& haystack, const std::string& text);
