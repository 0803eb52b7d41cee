// The handover socket between a running gateway and the process that takes over from it: a
// Unix packet socket (SOCK_SEQPACKET), one message per packet, each with at most one descriptor
// (SCM_RIGHTS). The channel owns its socket; used on the io_context thread only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <utility>

#include "common/error.h"
#include "handover/message.h"
#include "handover/unique_fd.h"

namespace gateway {

// A connected pair of packet sockets, neither inherited across exec; fails with the reason.
Result<std::pair<UniqueFd, UniqueFd>> packetSocketPair();

// Sends one message on a packet socket that is still blocking (before a channel takes it).
[[nodiscard]] Status sendMessageNow(int fd, const Message& message);

struct Packet {
  Message message;
  UniqueFd descriptor;  // invalid when none came with it
};

class PacketChannel {
 public:
  PacketChannel(const asio::any_io_executor& executor, UniqueFd socket);

  // Sends the message with `descriptor` (-1: none), which stays the caller's to close.
  asio::awaitable<Status> send(Message message, int descriptor = -1);
  // Sends at once or not at all: false when the socket has no room now, or is closed or failed.
  bool trySend(const Message& message, int descriptor);
  // Whether at most half of the socket's send buffer is taken: what may come in bulk and can do
  // without is sent only then, so that the messages that must go still find room.
  bool hasRoomToSpare() const;
  // trySend while there is room to spare.
  bool trySendLeavingRoom(const Message& message, int descriptor);
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // The next message; "EOF" when the other process closed its end (or ended), an error naming
  // the fault when a packet is too long, carries more than one descriptor, or does not parse.
  asio::awaitable<Result<Packet>> receive();
  // Ends a send or receive under way; the channel stays closed.
  void close();
  bool isOpen() const { return socket_.is_open(); }

 private:
  asio::posix::stream_descriptor socket_;
};

}  // namespace gateway
