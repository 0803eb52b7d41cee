#include "handover/message.h"

namespace gateway {

namespace {

constexpr size_t kHeaderBytes = 4;  // version, kind, field count (two bytes)

void putNumber(std::string& into, size_t value) {
  into.push_back(static_cast<char>((value >> 8) & 0xff));
  into.push_back(static_cast<char>(value & 0xff));
}

size_t numberAt(std::string_view block, size_t at) {
  return (static_cast<size_t>(static_cast<uint8_t>(block[at])) << 8) |
         static_cast<uint8_t>(block[at + 1]);
}

bool knownKind(uint8_t kind) {
  return kind >= static_cast<uint8_t>(MessageKind::kUpgrade) &&
         kind <= static_cast<uint8_t>(MessageKind::kIdleVisitor);
}

}  // namespace

Result<std::string> encodeMessage(const Message& message) {
  if (message.fields.size() > kMostMessageFields) return Error{"handover message: too many fields"};
  std::string block;
  block.push_back(static_cast<char>(kHandoverVersion));
  block.push_back(static_cast<char>(message.kind));
  putNumber(block, message.fields.size());
  for (const std::string& field : message.fields) {
    if (field.size() > kMostMessageBytes) return Error{"handover message: too long"};
    putNumber(block, field.size());
    block += field;
  }
  if (block.size() > kMostMessageBytes) return Error{"handover message: too long"};
  return block;
}

Result<Message> parseMessage(std::string_view block) {
  if (block.size() > kMostMessageBytes) return Error{"handover message: too long"};
  if (block.size() < kHeaderBytes) return Error{"handover message: truncated"};
  const auto version = static_cast<uint8_t>(block[0]);
  if (version != kHandoverVersion)
    return Error{"handover message: unknown version " + std::to_string(version)};
  const auto kind = static_cast<uint8_t>(block[1]);
  if (!knownKind(kind)) return Error{"handover message: unknown kind " + std::to_string(kind)};
  const size_t count = numberAt(block, 2);
  if (count > kMostMessageFields) return Error{"handover message: too many fields"};
  Message message{static_cast<MessageKind>(kind), {}};
  size_t at = kHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    if (block.size() - at < 2) return Error{"handover message: truncated"};
    const size_t length = numberAt(block, at);
    at += 2;
    if (block.size() - at < length) return Error{"handover message: truncated"};
    message.fields.emplace_back(block.substr(at, length));
    at += length;
  }
  if (at != block.size()) return Error{"handover message: bytes after its last field"};
  return message;
}

}  // namespace gateway

namespace gateway {

std::string lengthPrefix(size_t blockSize) {
  std::string prefix;
  for (int shift = 24; shift >= 0; shift -= 8)
    prefix.push_back(static_cast<char>((blockSize >> shift) & 0xff));
  return prefix;
}

size_t prefixedLength(const unsigned char (&prefix)[kStreamLengthBytes]) {
  size_t length = 0;
  for (const unsigned char byte : prefix) length = (length << 8) | byte;
  return length;
}

}  // namespace gateway
