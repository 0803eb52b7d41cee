#include "handover/packet_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <string>

namespace gateway {
namespace {

struct PacketChannelTest : testing::Test {
  asio::io_context ctx{1};
  UniqueFd theirs;
  std::unique_ptr<PacketChannel> ours;

  void SetUp() override {
    Result<std::pair<UniqueFd, UniqueFd>> pair = packetSocketPair();
    ASSERT_TRUE(pair.ok());
    ours = std::make_unique<PacketChannel>(ctx.get_executor(), std::move(pair.value().first));
    theirs = std::move(pair.value().second);
  }
  Result<Packet> receiveOne() {
    Result<Packet> got = Error{"nothing"};
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await ours->receive(); },
                   asio::detached);
    ctx.run_for(std::chrono::seconds(5));
    ctx.restart();
    return got;
  }
  // Sends raw bytes from the other end with `count` copies of a pipe's read end.
  void sendRaw(const std::string& bytes, int count) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    if (count > 0) {
      header.msg_control = control;
      header.msg_controllen = CMSG_SPACE(count * sizeof(int));
      cmsghdr* first = CMSG_FIRSTHDR(&header);
      first->cmsg_level = SOL_SOCKET;
      first->cmsg_type = SCM_RIGHTS;
      first->cmsg_len = CMSG_LEN(count * sizeof(int));
      for (int i = 0; i < count; ++i)
        std::memcpy(CMSG_DATA(first) + i * sizeof(int), &pipeEnds[0], sizeof(int));
    }
    ASSERT_GE(::sendmsg(theirs.get(), &header, 0), 0);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
  }
  static int openDescriptors() {
    int open = 0;
    for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) != -1;
    return open;
  }
};

TEST_F(PacketChannelTest, AMessageArrivesWithTheDescriptorSentAlongAndNothingMore) {
  ASSERT_FALSE(sendMessageNow(theirs.get(), Message{MessageKind::kReady, {"17"}}));
  Result<Packet> plain = receiveOne();
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  EXPECT_EQ(plain.value().message.kind, MessageKind::kReady);
  EXPECT_EQ(plain.value().message.fields, std::vector<std::string>{"17"});
  EXPECT_FALSE(plain.value().descriptor.valid());

  Result<std::string> block = encodeMessage(Message{MessageKind::kListener, {"a", "b", "c"}});
  ASSERT_TRUE(block.ok());
  sendRaw(block.value(), 1);
  Result<Packet> with = receiveOne();
  ASSERT_TRUE(with.ok()) << with.error().text;
  ASSERT_TRUE(with.value().descriptor.valid());
  EXPECT_NE(::fcntl(with.value().descriptor.get(), F_GETFD) & FD_CLOEXEC, 0);  // not for children
}

TEST_F(PacketChannelTest, SendsADescriptorThatTheOtherEndReceives) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  Status sent = std::nullopt;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    Message tunnel{MessageKind::kTunnel, {"0", "record"}};
    sent = co_await ours->send(std::move(tunnel), pipeEnds[1]);
  }, asio::detached);
  ctx.run_for(std::chrono::seconds(5));
  ctx.restart();
  ASSERT_FALSE(sent);
  ::close(pipeEnds[1]);  // the copy that travelled keeps the pipe open
  PacketChannel other(ctx.get_executor(), std::move(theirs));
  Result<Packet> got = Error{"nothing"};
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await other.receive(); },
                 asio::detached);
  ctx.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value().message.fields, (std::vector<std::string>{"0", "record"}));
  ASSERT_TRUE(got.value().descriptor.valid());
  ASSERT_EQ(::write(got.value().descriptor.get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(pipeEnds[0]);
}

TEST_F(PacketChannelTest, RefusesWhatIsNoMessageAndClosesEveryDescriptorThatCameWithIt) {
  Result<std::string> good = encodeMessage(Message{MessageKind::kEnd, {}});
  ASSERT_TRUE(good.ok());
  struct Case {
    std::string bytes;
    int descriptors;
    std::string error;
  };
  const Case cases[] = {
      {good.value(), 2, "handover message: more than one descriptor"},
      {good.value(), 6, "handover message: more than one descriptor"},  // past the room for 4
      {std::string(kMostMessageBytes + 100, '\x01'), 1, "handover message: too long"},
      {std::string("\x01\x63\x00\x00", 4), 1, "handover message: unknown kind 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const int before = openDescriptors();
    sendRaw(c.bytes, c.descriptors);
    Result<Packet> got = receiveOne();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(PacketChannelTest, TheOtherEndClosingIsTheEnd) {
  theirs.reset();
  Result<Packet> got = receiveOne();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "EOF");
}

TEST_F(PacketChannelTest, TrySendSaysNoWhenTheOtherEndTakesNothing) {
  // The socket's buffer fills; a send that cannot go at once does not wait.
  size_t sent = 0;
  while (sent < 100000 && ours->trySend(Message{MessageKind::kAnswer, {std::string(4000, 'x')}}, -1))
    ++sent;
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, 100000u);
  ours->close();
  EXPECT_FALSE(ours->trySend(Message{MessageKind::kEnd, {}}, -1));
}

}  // namespace
}  // namespace gateway

namespace gateway {
namespace {

TEST_F(PacketChannelTest, WhatCanDoWithoutStopsAtHalfTheBufferWhereWhatMustGoStillGoes) {
  // Nobody reads the other end: the socket's buffer fills.
  const Message bulk{MessageKind::kIdleVisitor, {"198.18.0.9", "0"}};
  int leavingRoom = 0;
  while (ours->trySendLeavingRoom(bulk, -1)) {
    ++leavingRoom;
    ASSERT_LT(leavingRoom, 100000) << "the buffer never filled";
  }
  ASSERT_GT(leavingRoom, 0);
  int more = 0;
  while (ours->trySend(Message{MessageKind::kAnnounce, {"demo", std::string(32, 'a')}}, -1)) ++more;
  // At least as many asks as the bulk took fit after it: the other half was left for them.
  EXPECT_GE(more, leavingRoom / 2);
  EXPECT_FALSE(ours->trySendLeavingRoom(bulk, -1));
}

}  // namespace
}  // namespace gateway
