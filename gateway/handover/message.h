// The messages between a running gateway and the process that takes over from it, and the
// upgrade command's request and answer: a version, a kind and a few text fields, encoded as one
// bounded block. A block from outside is parsed, never trusted: every bound is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace gateway {

inline constexpr uint8_t kHandoverVersion = 1;
// A tunnel's record is a few hundred bytes and a data connection's early bytes at most 4 KiB.
inline constexpr size_t kMostMessageBytes = 16 * 1024;
inline constexpr size_t kMostMessageFields = 128;

enum class MessageKind : uint8_t {
  kUpgrade = 1,     // command → running gateway: the binary, then its options
  kAnswer,          // running gateway → command: "upgraded" or "failed", then the text
  kHello,           // new → old: its options parsed; its pid
  kRefused,         // new → old: its options were refused; the message
  kListener,        // old → new: role, configured address, bound address; with the listener
  kTunnel,          // old → new: index, record; with the control connection
  kEnd,             // old → new: everything is sent
  kRejected,        // new → old: index, why the record was refused; the old keeps that tunnel
  kReady,           // new → old: it serves now; its pid
  kFailed,          // new → old: it could not start; why
  kDataConnection,  // new → old: stream id, early bytes; with the data connection
  kStreamNumbering,  // old → new: how many streams the log numbered
  kTicketKeys,       // old → new: the TLS session ticket keys
  kAnnounce,         // old → new: tunnel name, stream id; the new one sends its OPEN line
  kReadyStream,      // old → new: tunnel name, stream id, its age in ms, early bytes; with the
                     // data connection of a ready stream
  kClusterLease,     // old → new: the node name and its lease id, which the new one keeps alive
  kIdleVisitor,      // old → new: the visitor's address, "1" when a trusted front ended its
                     // TLS; with a public connection that waits for its next request
};

// The first field of an answer to the upgrade command.
inline constexpr char kAnswerUpgraded[] = "upgraded";
inline constexpr char kAnswerFailed[] = "failed";

struct Message {
  MessageKind kind = MessageKind::kEnd;
  std::vector<std::string> fields;
};

// The block for `message`: version, kind, field count, then each field's length and bytes (all
// numbers big-endian). Fails when it would pass kMostMessageBytes or kMostMessageFields.
Result<std::string> encodeMessage(const Message& message);

// The message of a whole block; fails naming what is wrong: another version, an unknown kind, a
// field that runs past the end, bytes after the last field, a bound passed.
Result<Message> parseMessage(std::string_view block);

}  // namespace gateway

namespace gateway {

// On a stream socket (the upgrade command's), a block goes behind its length in four bytes.
inline constexpr size_t kStreamLengthBytes = 4;
std::string lengthPrefix(size_t blockSize);
// The length that a prefix announces.
size_t prefixedLength(const unsigned char (&prefix)[kStreamLengthBytes]);

}  // namespace gateway
