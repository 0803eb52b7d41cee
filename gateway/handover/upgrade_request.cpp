#include "handover/upgrade_request.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "handover/message.h"
#include "handover/unique_fd.h"

namespace gateway {

namespace {

constexpr char kClosedUnanswered[] = "the gateway closed the connection without an answer";

Error systemError(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

// Reads exactly `size` bytes before `until`.
Status readExactly(int fd, char* into, size_t size, std::chrono::steady_clock::time_point until) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{"no answer in time"};
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return systemError("poll");
    if (polled == 0) continue;
    const ssize_t got = ::read(fd, into, size);
    if (got < 0 && errno == EINTR) continue;
    // A gateway that refuses a connection unread resets it.
    if (got == 0 || (got < 0 && errno == ECONNRESET))
      return Error{kClosedUnanswered};
    if (got < 0) return systemError("read");
    into += got;
    size -= static_cast<size_t>(got);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ownBinary() {
  char path[PATH_MAX];
  const ssize_t size = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (size <= 0) return systemError("readlink /proc/self/exe");
  return std::string(path, static_cast<size_t>(size));
}

Result<UpgradeAnswer> requestUpgrade(const std::string& path, const std::string& binary,
                                     const std::vector<std::string>& options,
                                     std::chrono::milliseconds wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return Error{"handover path too long: " + path};
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return systemError("socket");
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int why = errno;
    const Error unreachable = systemError("cannot reach the gateway at " + path);
    if (why == ENOENT || why == ECONNREFUSED) return UpgradeAnswer{false, unreachable.text, false};
    return unreachable;
  }
  Message request{MessageKind::kUpgrade, {binary}};
  request.fields.insert(request.fields.end(), options.begin(), options.end());
  Result<std::string> block = encodeMessage(request);
  if (!block.ok()) return block.error();
  const std::string framed = lengthPrefix(block.value().size()) + block.value();
  for (size_t sent = 0; sent < framed.size();) {
    const ssize_t n = ::send(socket.get(), framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A gateway that closed the connection unread before the request was out.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
      return Error{kClosedUnanswered};
    if (n < 0) return systemError("send");
    sent += static_cast<size_t>(n);
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  unsigned char prefix[kStreamLengthBytes];
  if (Status read = readExactly(socket.get(), reinterpret_cast<char*>(prefix), sizeof(prefix), until))
    return *read;
  const size_t length = prefixedLength(prefix);
  if (length > kMostMessageBytes) return Error{"the gateway's answer is too long"};
  std::string answer(length, '\0');
  if (Status read = readExactly(socket.get(), answer.data(), length, until)) return *read;
  Result<Message> parsed = parseMessage(answer);
  if (!parsed.ok()) return parsed.error();
  const Message& message = parsed.value();
  if (message.kind != MessageKind::kAnswer || message.fields.size() != 2)
    return Error{"the gateway's answer is not one"};
  return UpgradeAnswer{message.fields[0] == kAnswerUpgraded, message.fields[1]};
}

}  // namespace gateway
