/*
 * Forks a child and lets one collector thread append its output to out_ and err_ while the test's
 * thread looks on. mutex_ guards both strings, outputClosed_ and stop_; changed_ is signalled
 * after reads and at the end, which wakes waitFor() and wait(). The process state (pid_, reaped_,
 * exitStatus_) is used without the lock, so those calls belong on one thread. Once reaped_ is set
 * the PID is not signalled again, as the system may have given it to another process.
 */
#include "support/running_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

RunningProcess::RunningProcess(const std::vector<std::string>& argv, Options options) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipes out of other programs the test process starts; the copies dup2()
  // makes on 1 and 2 lack the flag and survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
  // Built before the fork, because allocating memory in the child is not async-signal-safe.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // fork + exec rather than posix_spawn: the limit must be set in the child before exec.
  // Between the two only async-signal-safe calls are made.
  forkedFromKiB_ = ownResidentKiB();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Nothing of the test process (its listeners, its peers' sockets) reaches the child.
    if (close_range(3, ~0U, 0) != 0) {
      // Fallback for when close_range() fails, as on kernels without it; it covers descriptors 3
      // to 4095.
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    }
    if (options.openFileLimit) {
      const rlimit limit{*options.openFileLimit, *options.openFileLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execve(args[0], args.data(), environ);
    // Reached only when execve() fails. started() is true even then, and the failure shows as
    // status 127 from wait(), or 126 when the limit could not be set. _exit() skips the exit
    // handlers and stream buffers copied from the test process.
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return;
  }
  pid_ = pid;
  // The collector now owns both read ends, and collect() closes them. pid_ is set before the
  // thread starts.
  collector_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { collect(out, err); });
}

void RunningProcess::collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = 2;
  while (open > 0) {
    // Wakes every 100 ms to notice a stop request.
    const int ready = poll(fds, 2, 100);
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    // A timeout and an interrupted poll() both just go round again, after the stop check.
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mutex_);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
      changed_.notify_all();
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  std::lock_guard lock(mutex_);
  // Set after a stop too, so that no waiter sits out its limit for output that cannot come.
  outputClosed_ = true;
  changed_.notify_all();
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  {
    std::lock_guard lock(mutex_);
    // Needed when the pipes outlive the child, for instance held by a process it started: the
    // collector would see no end, and the join would hang.
    stop_ = true;
  }
  if (collector_.joinable()) collector_.join();
}

std::string RunningProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string RunningProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// The member pointer selects out_ or err_, which is read under the lock. Closed output ends the
// wait early, so the count is checked again: with `count` 3, two matches and the output closed,
// the wait ends and the result is false.
bool RunningProcess::waitFor(const std::string RunningProcess::*stream, const std::string& text,
                             std::chrono::milliseconds limit, size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return countOf(this->*stream, text) >= count || outputClosed_;
  }) && countOf(this->*stream, text) >= count;
}

bool RunningProcess::waitForErr(const std::string& text, std::chrono::milliseconds limit,
                                size_t count) {
  return waitFor(&RunningProcess::err_, text, limit, count);
}

bool RunningProcess::waitForOut(const std::string& text, std::chrono::milliseconds limit,
                                size_t count) {
  return waitFor(&RunningProcess::out_, text, limit, count);
}

int RunningProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (reaped_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  for (;;) {
    // Polls without blocking so the limit can be kept, and wait4() also yields the resource usage.
    // The deadline is checked afterwards, so a child that has already ended is reaped even with a
    // limit of zero.
    const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return exitStatus_ = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  // Linux gives ru_maxrss in KiB, the unit of the /proc fields.
  peakResidentKiB_ = static_cast<size_t>(usage.ru_maxrss);
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The output is complete once the pipes are closed; give the collector a moment for it.
  std::unique_lock lock(mutex_);
  // Bounded, since another process may still hold the pipes open.
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return outputClosed_; });
  return exitStatus_;
}

size_t RunningProcess::openDescriptors() const {
  DIR* dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (!dir) return 0;
  size_t count = 0;
  // The names are descriptor numbers; the dot check drops "." and "..".
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

size_t RunningProcess::residentKiB() const { return statusKiB("VmRSS:"); }

size_t RunningProcess::highWaterKiB() const {
  // The /proc entry is gone once the child is reaped.
  if (reaped_) return peakResidentKiB_;
  return statusKiB("VmHWM:");
}

namespace {

// Compares the first word of each line, colon included: for "VmRSS:  1234 kB" the field "VmRSS:"
// gives 1234. The rest of a line that does not match is skipped, so values are not taken for keys.
size_t statusFieldKiB(const std::string& path, const std::string& field) {
  std::ifstream status(path);
  std::string key;
  while (status >> key) {
    if (key == field) {
      size_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

size_t RunningProcess::statusKiB(const std::string& field) const {
  return statusFieldKiB("/proc/" + std::to_string(pid_) + "/status", field);
}

size_t RunningProcess::ownResidentKiB() { return statusFieldKiB("/proc/self/status", "VmRSS:"); }

size_t countOf(const std::string& haystack, const std::string& text) {
  // An empty text would match without moving `at` on, and the loop would not end.
  if (text.empty()) return 0;
  size_t count = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa".
  for (size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}
