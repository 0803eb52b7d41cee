#include "common/splice_pipe.h"

#include <asio/error.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

std::error_code lastError() {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return asio::error::would_block;
  return std::error_code(e, std::system_category());
}

// A splice into a socket whose peer has gone raises SIGPIPE, which a send would not (there is
// no MSG_NOSIGNAL for splice): a closed connection must fail the write, not end the process.
void ignoreBrokenPipes() {
  static const bool done = [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      (void)signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

std::optional<SplicePipe> SplicePipe::take() {
  ignoreBrokenPipes();
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  SplicePipe pipe(ends[0], ends[1]);
  int size = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kMoveAtOnce));
  if (size < 0) size = fcntl(ends[1], F_GETPIPE_SZ);
  // A user past the system's share of pipe memory gets pipes of a page or two, through which
  // splicing costs more than the chunk copy: that copy then does the work.
  if (size < static_cast<int>(kSmallestUseful)) return std::nullopt;
  return pipe;
}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_(std::exchange(other.read_, -1)),
      write_(std::exchange(other.write_, -1)),
      held_(std::exchange(other.held_, 0)) {}

SplicePipe::~SplicePipe() {
  if (read_ < 0) return;
  ::close(read_);
  ::close(write_);
}

SplicePipe::Moved SplicePipe::fill(asio::ip::tcp::socket& from, size_t most) {
  const ssize_t n = splice(from.native_handle(), nullptr, write_, nullptr, most,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n >= 0) {
    held_ += static_cast<size_t>(n);
    return {static_cast<size_t>(n), {}};
  }
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
    return {0, asio::error::operation_not_supported};
  return {0, lastError()};
}

SplicePipe::Moved SplicePipe::drain(asio::ip::tcp::socket& to) {
  const ssize_t n = splice(read_, nullptr, to.native_handle(), nullptr, held_,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0) return {0, lastError()};
  held_ -= static_cast<size_t>(n);
  return {static_cast<size_t>(n), {}};
}

#else

std::optional<SplicePipe> SplicePipe::take() { return std::nullopt; }

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_(other.read_), write_(other.write_), held_(other.held_) {
  other.read_ = other.write_ = -1;
}

SplicePipe::~SplicePipe() = default;

SplicePipe::Moved SplicePipe::fill(asio::ip::tcp::socket&, size_t) {
  return {0, asio::error::operation_not_supported};
}

SplicePipe::Moved SplicePipe::drain(asio::ip::tcp::socket&) {
  return {0, asio::error::operation_not_supported};
}

#endif
