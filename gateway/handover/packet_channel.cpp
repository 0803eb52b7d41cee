#include "handover/packet_channel.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/no_throw.h"

namespace gateway {

namespace {

// Room for a few descriptors: a peer that sends more gets them all closed and the message
// refused, rather than left open in this process.
constexpr size_t kDescriptorRoom = 4;

Error systemError(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

// -1: sent; else the errno of the failure.
int sendPacket(int fd, const std::string& block, int descriptor, int flags) {
  iovec part{const_cast<char*>(block.data()), block.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* first = CMSG_FIRSTHDR(&header);
    first->cmsg_level = SOL_SOCKET;
    first->cmsg_type = SCM_RIGHTS;
    first->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(first), &descriptor, sizeof(int));
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &header, flags | MSG_NOSIGNAL);
    if (sent >= 0) return -1;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<std::pair<UniqueFd, UniqueFd>> packetSocketPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return systemError("handover socket pair");
  return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Status sendMessageNow(int fd, const Message& message) {
  Result<std::string> block = encodeMessage(message);
  if (!block.ok()) return block.error();
  const int failure = sendPacket(fd, block.value(), -1, 0);
  if (failure < 0) return std::nullopt;
  errno = failure;
  return systemError("handover send");
}

PacketChannel::PacketChannel(const asio::any_io_executor& executor, UniqueFd socket)
    : socket_(executor) {
  const int fd = socket.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  asio::error_code ignored;
  socket_.assign(fd, ignored);
}

void PacketChannel::close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

bool PacketChannel::trySend(const Message& message, int descriptor) {
  if (!socket_.is_open()) return false;
  Result<std::string> block = encodeMessage(message);
  if (!block.ok()) return false;
  return sendPacket(socket_.native_handle(), block.value(), descriptor, MSG_DONTWAIT) < 0;
}

bool PacketChannel::hasRoomToSpare() const {
  if (!socket_.is_open()) return false;
  // (native_handle is not const in asio.)
  const int fd = const_cast<asio::posix::stream_descriptor&>(socket_).native_handle();
  int queued = 0;
  int buffer = 0;
  socklen_t size = sizeof(buffer);
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 &&
         ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) == 0 && queued <= buffer / 2;
}

bool PacketChannel::trySendLeavingRoom(const Message& message, int descriptor) {
  return hasRoomToSpare() && trySend(message, descriptor);
}

asio::awaitable<Status> PacketChannel::send(Message message, int descriptor) {
  Result<std::string> block = encodeMessage(message);
  if (!block.ok()) co_return block.error();
  for (;;) {
    if (!socket_.is_open()) co_return Error{"handover send: the channel is closed"};
    const int failure = sendPacket(socket_.native_handle(), block.value(), descriptor,
                                   MSG_DONTWAIT);
    if (failure < 0) co_return std::nullopt;
    if (failure != EAGAIN && failure != EWOULDBLOCK) {
      errno = failure;
      co_return systemError("handover send");
    }
    auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_write, kNoThrow);
    if (ec) co_return errorFrom("handover send", ec);
  }
}

asio::awaitable<Result<Packet>> PacketChannel::receive() {
  std::string block(kMostMessageBytes + 1, '\0');
  for (;;) {
    if (!socket_.is_open()) co_return Error{kEndOfStream};
    iovec part{block.data(), block.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(kDescriptorRoom * sizeof(int))] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t got =
        ::recvmsg(socket_.native_handle(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
      if (ec) co_return errorFrom("handover receive", ec);
      continue;
    }
    if (got < 0) co_return systemError("handover receive");
    std::array<UniqueFd, kDescriptorRoom> descriptors;
    size_t count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (count < descriptors.size()) descriptors[count++] = UniqueFd(fd);
        else ::close(fd);
      }
    }
    // A packet of no bytes is the end: every message has a header.
    if (got == 0) co_return Error{kEndOfStream};
    if ((header.msg_flags & MSG_TRUNC) != 0) co_return Error{"handover message: too long"};
    if ((header.msg_flags & MSG_CTRUNC) != 0 || count > 1)
      co_return Error{"handover message: more than one descriptor"};
    Result<Message> message = parseMessage(std::string_view(block.data(), static_cast<size_t>(got)));
    if (!message.ok()) co_return message.error();
    co_return Packet{std::move(message.value()), std::move(descriptors[0])};
  }
}

}  // namespace gateway
