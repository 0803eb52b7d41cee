// Reads an HTTP/1.1 answer as the public side passes it on (the local server's, or the gateway's
// own page) into what HTTP/2 sends of it: each head's status and fields without the
// connection-specific ones, the body's bytes without their chunked framing, and the trailers.
// However the bytes are cut into feeds, the events are the same; each byte is looked at once.
// No sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace gateway {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct AnswerHeadFields {
  int status = 0;
  HeaderFields fields;
  friend bool operator==(const AnswerHeadFields&, const AnswerHeadFields&) = default;
};

// What one feed found, in the answer's order: heads (interim ones first), then body bytes, then
// the trailers and the end.
struct AnswerEvents {
  std::vector<AnswerHeadFields> heads;
  std::string body;
  HeaderFields trailers;
  bool ended = false;  // the answer is whole
};

class AnswerReader {
 public:
  // `toHead`: the answer to a HEAD request, which has no body whatever its head says.
  // `upgradeAsked`: the request asked to switch protocols (an extended CONNECT), so that a 101
  // is read as the 200 that HTTP/2 answers it with, everything after it as the body.
  explicit AnswerReader(bool toHead, bool upgradeAsked = false)
      : toHead_(toHead), upgradeAsked_(upgradeAsked) {}

  // Takes all of `bytes`; what they complete goes to `out`. An error means no answer this reader
  // can follow (a line past the bound, a broken head or chunk): the stream is to be reset.
  Status feed(std::string_view bytes, AnswerEvents& out);
  // The source ended: completes an answer that ends by close; an error for one cut off.
  Status finishAtEnd(AnswerEvents& out);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kHead, kCounted, kChunkSize, kChunkData, kChunkEnd, kTrailers, kToClose, kDone };
  Status takeLine(std::string_view line, AnswerEvents& out);
  Status endHead(AnswerEvents& out);

  bool toHead_;
  bool upgradeAsked_;
  State state_ = State::kHead;
  std::string line_;  // the line being read, bounded
  AnswerHeadFields head_;
  std::vector<std::string> dropped_;  // fields the Connection field names
  std::optional<uint64_t> length_;
  bool chunked_ = false;
  bool firstLine_ = true;
  uint64_t left_ = 0;  // of a counted body or a chunk
};

// The largest line of an answer's head or chunk framing.
inline constexpr size_t kMaxAnswerLine = 64 * 1024;

}  // namespace gateway
