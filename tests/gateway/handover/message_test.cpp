#include "handover/message.h"

#include <gtest/gtest.h>

#include <string>

namespace gateway {
namespace {

using namespace std::string_literals;

TEST(HandoverMessage, EncodesVersionKindCountAndEachFieldBehindItsLength) {
  Result<std::string> block = encodeMessage(Message{MessageKind::kTunnel, {"7", "ab"}});
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block.value(), "\x01\x06\x00\x02\x00\x01" "7" "\x00\x02" "ab"s);
  Result<std::string> empty = encodeMessage(Message{MessageKind::kEnd, {}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "\x01\x07\x00\x00"s);
}

TEST(HandoverMessage, WhatItEncodesParsesBackTheSame) {
  const Message cases[] = {
      {MessageKind::kUpgrade, {"/usr/bin/ombrelian-gateway", "-listen", "0.0.0.0:8081"}},
      {MessageKind::kDataConnection, {"0123456789abcdef", "GET / HTTP/1.1\r\n\r\n"}},
      {MessageKind::kAnswer, {"", std::string(300, '\0')}},  // empty and binary fields
      {MessageKind::kReady, {"4242"}},
      {MessageKind::kClusterLease, {"node-a", "7587869043620457217"}},
      {MessageKind::kIdleVisitor, {"2001:db8::7", "1"}},
  };
  for (const Message& message : cases) {
    SCOPED_TRACE(static_cast<int>(message.kind));
    Result<std::string> block = encodeMessage(message);
    ASSERT_TRUE(block.ok());
    Result<Message> back = parseMessage(block.value());
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back.value().kind, message.kind);
    EXPECT_EQ(back.value().fields, message.fields);
  }
}

TEST(HandoverMessage, RefusesWhatIsNotAWholeBlockOfThisVersion) {
  struct Case {
    std::string block;
    std::string error;
  };
  const Case cases[] = {
      {"", "handover message: truncated"},
      {"\x01\x07\x00"s, "handover message: truncated"},
      {"\x02\x07\x00\x00"s, "handover message: unknown version 2"},
      {"\x00\x07\x00\x00"s, "handover message: unknown version 0"},
      {"\x01\x00\x00\x00"s, "handover message: unknown kind 0"},
      {"\x01\x12\x00\x00"s, "handover message: unknown kind 18"},
      {"\x01\x07\x00\x01"s, "handover message: truncated"},              // a field announced
      {"\x01\x07\x00\x01\x00"s, "handover message: truncated"},          // half a length
      {"\x01\x07\x00\x01\x00\x03" "ab"s, "handover message: truncated"},  // a field cut short
      {"\x01\x07\x00\x00x"s, "handover message: bytes after its last field"},
      {"\x01\x07\x00\x81"s, "handover message: too many fields"},         // 129
      {"\x01\x07\x00\x01\xff\xff"s + std::string(65535, 'x'), "handover message: too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Message> parsed = parseMessage(c.block);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

TEST(HandoverMessage, EveryShorterPrefixOfABlockIsRefused) {
  Result<std::string> block =
      encodeMessage(Message{MessageKind::kTunnel, {"12", "tunnel-record 1\nsubdomain a\n"}});
  ASSERT_TRUE(block.ok());
  for (size_t size = 0; size < block.value().size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(parseMessage(std::string_view(block.value()).substr(0, size)).ok());
  }
}

TEST(HandoverMessage, EncodingPastItsBoundsFails) {
  EXPECT_FALSE(encodeMessage(Message{MessageKind::kAnswer, {std::string(kMostMessageBytes, 'x')}}).ok());
  EXPECT_FALSE(encodeMessage(Message{MessageKind::kAnswer,
                                     std::vector<std::string>(kMostMessageFields + 1, "x")})
                   .ok());
  EXPECT_TRUE(encodeMessage(Message{MessageKind::kAnswer,
                                    std::vector<std::string>(kMostMessageFields, "x")})
                  .ok());
}

TEST(HandoverMessage, TheStreamPrefixCarriesTheLengthInFourBytes) {
  const size_t lengths[] = {0, 1, 255, 256, 16384, 0x01020304};
  for (const size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string prefix = lengthPrefix(length);
    ASSERT_EQ(prefix.size(), kStreamLengthBytes);
    unsigned char bytes[kStreamLengthBytes];
    for (size_t i = 0; i < kStreamLengthBytes; ++i) bytes[i] = static_cast<unsigned char>(prefix[i]);
    EXPECT_EQ(prefixedLength(bytes), length);
  }
  EXPECT_EQ(lengthPrefix(0x01020304), "\x01\x02\x03\x04"s);
}

}  // namespace
}  // namespace gateway
