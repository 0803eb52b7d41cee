/*
 * Turns the bytes of an HTTP/1.1 answer into events. feed copies body bytes straight from its
 * input and gathers everything else in line_ until a newline, when takeLine judges the line by
 * state_. The empty line after a head leads to endHead, which filters the fields and picks the
 * state that frames the body. finishAtEnd comes after the last feed, when the source has closed.
 * Events are added to and not cleared here, so a caller that wants one feed's findings passes
 * fresh ones.
 */
#include "http2/answer_reader.h"

#include <algorithm>
#include <array>

#include "common/trim.h"

namespace gateway {

namespace {

// Fields that belong to one HTTP/1.1 connection, which HTTP/2 forbids.
constexpr std::array<std::string_view, 6> kConnectionFields = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"};

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// At most 19 digits, so that std::stoull cannot throw on a Content-Length: 9999999999999999999
// still fits in 64 bits, while a 20-digit number may not.
bool isDigits(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What follows a semicolon is a chunk extension and is ignored: "1a;x=1" gives 1 * 16 + 10 = 26.
// With 15 digits at most, leading zeros counted, the value stays below 2^60.
std::optional<uint64_t> hexSize(std::string_view text) {
  const std::string_view digits = text.substr(0, text.find(';'));
  const std::string_view trimmed = trimLine(digits);
  if (trimmed.empty() || trimmed.size() > 15) return std::nullopt;
  uint64_t value = 0;
  for (const char c : trimmed) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// "name: value" into a lower-case name and a trimmed value; none for a line that is no field.
std::optional<std::pair<std::string, std::string>> field(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return std::pair{lowered(name), std::string(trimLine(line.substr(colon + 1)))};
}

}  // namespace

Status AnswerReader::feed(std::string_view bytes, AnswerEvents& out) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::kCounted:
      case State::kChunkData: {
        // left_ is above zero here, as a size of 0 never leads to these states. With left_ 5 and 8
        // bytes at hand, 5 go to the body and 3 wait for the next state.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
        out.body.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) {
          if (state_ == State::kChunkData) {
            state_ = State::kChunkEnd;
          } else {
            state_ = State::kDone;
            out.ended = true;
          }
        }
        continue;
      }
      case State::kToClose:
        out.body.append(bytes);
        return std::nullopt;
      case State::kDone:
        return Error{"bytes after the answer's end"};
      default:
        break;
    }
    const size_t newline = bytes.find('\n');
    const size_t taken = newline == std::string_view::npos ? bytes.size() : newline + 1;
    // Checked before the append, so line_ stays within the bound however the line is split; the
    // newline counts too.
    if (line_.size() + taken > kMaxAnswerLine) return Error{"an answer line past the bound"};
    line_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (newline == std::string_view::npos) return std::nullopt;
    // A view into line_, which may therefore be cleared only after takeLine returns. A bare "\n"
    // ends a line as well as "\r\n".
    std::string_view line(line_);
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Status taking = takeLine(line, out);
    line_.clear();
    if (taking) return taking;
  }
  return std::nullopt;
}

Status AnswerReader::takeLine(std::string_view line, AnswerEvents& out) {
  switch (state_) {
    case State::kHead:
      // "HTTP/1.1 200" is the shortest line taken: the reason may be missing, and the minor
      // version is not looked at.
      if (firstLine_) {
        // "HTTP/1.1 200 OK"
        if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
            !isDigits(line.substr(9, 3)) || (line.size() > 12 && line[12] != ' '))
          return Error{"no status line"};
        head_ = AnswerHeadFields{};
        head_.status = std::stoi(std::string(line.substr(9, 3)));
        firstLine_ = false;
        return std::nullopt;
      }
      if (line.empty()) return endHead(out);
      if (std::optional<std::pair<std::string, std::string>> f = field(line)) {
        if (f->first == "connection") {
          // "close, X-Foo" yields "close" and "x-foo". They are only collected here and applied in
          // endHead, because a field may come before the Connection field that names it. An empty
          // item matches nothing, since field refuses empty names.
          for (size_t at = 0; at <= f->second.size();) {
            size_t comma = f->second.find(',', at);
            if (comma == std::string::npos) comma = f->second.size();
            dropped_.push_back(lowered(trimLine(std::string_view(f->second).substr(at, comma - at))));
            at = comma + 1;
          }
        }
        head_.fields.push_back(std::move(*f));
        return std::nullopt;
      }
      return Error{"a broken field in the answer's head"};
    case State::kChunkSize: {
      const std::optional<uint64_t> size = hexSize(line);
      if (!size) return Error{"a broken chunk size"};
      left_ = *size;
      state_ = left_ == 0 ? State::kTrailers : State::kChunkData;
      return std::nullopt;
    }
    case State::kChunkEnd:
      if (!line.empty()) return Error{"a chunk longer than its size"};
      state_ = State::kChunkSize;
      return std::nullopt;
    case State::kTrailers:
      if (line.empty()) {
        state_ = State::kDone;
        out.ended = true;
        return std::nullopt;
      }
      if (std::optional<std::pair<std::string, std::string>> f = field(line)) {
        if (std::find(kConnectionFields.begin(), kConnectionFields.end(), f->first) ==
                kConnectionFields.end() &&
            f->first != "content-length")
          out.trailers.push_back(std::move(*f));
        return std::nullopt;
      }
      return Error{"a broken trailer field"};
    default:
      return Error{"a line where none belongs"};
  }
}

Status AnswerReader::endHead(AnswerEvents& out) {
  AnswerHeadFields head{head_.status, {}};
  length_.reset();
  chunked_ = false;
  for (auto& [name, value] : head_.fields) {
    if (name == "transfer-encoding") chunked_ = lowered(value).find("chunked") != std::string::npos;
    if (name == "content-length") {
      if (!isDigits(value)) return Error{"a broken Content-Length"};
      length_ = std::stoull(value);
    }
    const bool dropped =
        std::find(kConnectionFields.begin(), kConnectionFields.end(), name) !=
            kConnectionFields.end() ||
        std::find(dropped_.begin(), dropped_.end(), name) != dropped_.end();
    if (!dropped && !(chunked_ && name == "content-length")) head.fields.emplace_back(name, value);
  }
  const int status = head_.status;
  // Reset before the returns below: after an interim answer state_ stays kHead, and the next line
  // has to be read as a status line.
  dropped_.clear();
  firstLine_ = true;
  // Tested before the 1xx case, which would take this 101 for an interim answer and look for a
  // status line in the switched protocol's bytes.
  if (status == 101 && upgradeAsked_) {
    // RFC 8441: the switch is a 200, without the HTTP/1.1 handshake's own proof.
    std::erase_if(head.fields, [](const auto& f) { return f.first == "sec-websocket-accept"; });
    head.status = 200;
    out.heads.push_back(std::move(head));
    state_ = State::kToClose;
    return std::nullopt;
  }
  out.heads.push_back(std::move(head));
  if (status / 100 == 1) return std::nullopt;  // an interim answer: the final one follows
  // The order decides which framing wins: a HEAD answer with Content-Length 500 ends here, chunked
  // goes before a length, and with neither the body lasts until finishAtEnd.
  if (toHead_ || status == 204 || status == 304) {
    state_ = State::kDone;
  } else if (chunked_) {
    state_ = State::kChunkSize;
  } else if (length_) {
    left_ = *length_;
    state_ = left_ == 0 ? State::kDone : State::kCounted;
  } else {
    state_ = State::kToClose;
  }
  // An answer that ends with its head is reported now, as finishAtEnd says nothing once the state
  // is kDone.
  if (state_ == State::kDone) out.ended = true;
  return std::nullopt;
}

Status AnswerReader::finishAtEnd(AnswerEvents& out) {
  if (state_ == State::kDone) return std::nullopt;
  if (state_ == State::kToClose) {
    state_ = State::kDone;
    out.ended = true;
    return std::nullopt;
  }
  // The framing was still owed something: a head, counted bytes, a chunk or the empty line after
  // the trailers.
  return Error{"the answer was cut off"};
}

}  // namespace gateway
