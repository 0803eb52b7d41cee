#include "handover/start_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace gateway {

namespace {

std::string endOf(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

Result<pid_t> startProcess(const std::string& binary, const std::vector<std::string>& args,
                           int keptOpen) {
  // Everything the child needs is made before fork: after it, only exec and the calls that are
  // safe in a child of a threaded process.
  std::vector<std::string> words{binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Error{std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // asio opens its sockets without close-on-exec: every other descriptor is closed here, or
    // the new process would hold this one's connections open after it closed them.
    if (keptOpen > STDERR_FILENO + 1)
      ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(keptOpen) - 1, 0);
    ::close_range(static_cast<unsigned>(keptOpen) + 1, ~0U, 0);
    ::fcntl(keptOpen, F_SETFD, 0);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

std::string reapProcess(pid_t pid, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return endOf(status);
    if (ended < 0 && errno != EINTR) return "ended";
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return "is still running";
}

}  // namespace gateway
