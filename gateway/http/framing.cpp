#include "http/framing.h"

#include <limits>

#include "common/ascii.h"
#include "http/beast_parser.h"
#include "http/target_authority.h"

namespace gateway {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

std::string_view view(string_view s) { return {s.data(), s.size()}; }

// Finds where a head ends in bytes that arrive in pieces, looking at each byte once, and refuses
// the faults in it that parsers disagree about, which is what smuggling lives on: a carriage
// return not followed by a line feed, a line feed without its carriage return, and a header line
// continued on the next (obsolete line folding). Looks no further than the end of the head.
class HeadScanner {
 public:
  // Scans `bytes`, whose first scanned() bytes it has seen before; returns the error, if any.
  // Once found, end() is just past the blank line.
  Status scan(std::string_view bytes) {
    for (; scanned_ < bytes.size() && !end_; ++scanned_) {
      const char c = bytes[scanned_];
      if (carriageReturn_) {
        if (c != '\n') return Error{"a carriage return without a line feed in the head"};
        carriageReturn_ = false;
        if (pastFirstLine_ && !lineHasBytes_) end_ = scanned_ + 1;
        pastFirstLine_ = true;
        lineHasBytes_ = false;
      } else if (c == '\r') {
        carriageReturn_ = true;
      } else if (c == '\n') {
        return Error{"a line feed without a carriage return in the head"};
      } else {
        if (pastFirstLine_ && !lineHasBytes_ && (c == ' ' || c == '\t'))
          return Error{"a folded header line"};
        lineHasBytes_ = true;
      }
    }
    return std::nullopt;
  }
  size_t scanned() const { return scanned_; }
  std::optional<size_t> end() const { return end_; }

 private:
  size_t scanned_ = 0;
  std::optional<size_t> end_;
  bool carriageReturn_ = false;  // the last byte was one
  bool pastFirstLine_ = false;
  bool lineHasBytes_ = false;
};

bool isTokenCharacter(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Transfer-Encoding of a request, by the list and token rules of HTTP/1.1: codings separated by
// commas with only spaces and tabs around them, each a bare token, the last one, and only that
// one, chunked. Anything else (an empty element, a parameter, a byte outside a token) is refused.
bool isFinalChunkedOnly(std::string_view codings) {
  size_t start = 0;
  int chunkedSeen = 0;
  bool lastIsChunked = false;
  while (start <= codings.size()) {
    size_t end = codings.find(',', start);
    if (end == std::string_view::npos) end = codings.size();
    std::string_view coding = codings.substr(start, end - start);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (coding.empty()) return false;
    for (const char c : coding) {
      if (!isTokenCharacter(c)) return false;
    }
    lastIsChunked = asciiLower(coding) == "chunked";
    if (lastIsChunked) ++chunkedSeen;
    start = end + 1;
  }
  return lastIsChunked && chunkedSeen == 1;
}

// The status code of an answer's head, when its status line has one.
std::optional<int> statusOf(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/" || head[8] != ' ') return std::nullopt;
  int status = 0;
  for (const char c : head.substr(9, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

template <bool isRequest>
class HttpParser final : public http::basic_parser<isRequest> {
 public:
  HttpParser() {
    this->eager(true);
    this->header_limit(static_cast<std::uint32_t>(kMaxFramingLine));
    liftBodyLimit();
  }
  // Bodies are streamed, so any length will do. Not boost::none: this Beast compares a length
  // with the empty limit as greater and refuses every body. Lifted again before every feed:
  // the parser takes a chunk's size off its limit each time it reads the chunk's line, also when
  // the line turns out incomplete and is read again with the next feed, so what it counts
  // depends on how the bytes arrive. The chunks are counted once each in on_chunk_header_impl.
  void liftBodyLimit() { this->body_limit(std::numeric_limits<std::uint64_t>::max()); }
  RequestHead request;
  AnswerHead answer;

 private:
  std::optional<std::string> contentLength_;
  std::optional<std::string> transferEncoding_;
  bool upgradeField_ = false;
  // The most a chunked body may carry, far beyond any real one, and what its chunks carried.
  static constexpr std::uint64_t kMostChunked = std::uint64_t{1} << 62;
  std::uint64_t chunked_ = 0;

  void on_request_impl(http::verb verb, string_view method, string_view target, int,
                       error_code&) override {
    request.method = std::string(view(method));
    request.target = std::string(view(target));
    request.isHead = verb == http::verb::head;
    request.isConnect = verb == http::verb::connect;
  }
  void on_response_impl(int status, string_view, int, error_code&) override {
    answer.status = status;
  }
  void on_field_impl(http::field name, string_view, string_view value, error_code& ec) override {
    const std::string text(view(value));
    if (name == http::field::content_length) {
      if (contentLength_ && *contentLength_ != text) ec = http::error::bad_content_length;
      contentLength_ = text;
    } else if (name == http::field::transfer_encoding) {
      transferEncoding_ = transferEncoding_ ? *transferEncoding_ + "," + text : text;
    } else if (name == http::field::host && isRequest) {
      if (request.host) ec = http::error::bad_value;  // two Hosts: which tunnel is meant?
      request.host = text;
    } else if (name == http::field::upgrade) {
      upgradeField_ = true;
    }
  }
  void on_header_impl(error_code& ec) override {
    if (isRequest && transferEncoding_) {
      if (contentLength_) ec = http::error::bad_content_length;
      else if (!isFinalChunkedOnly(*transferEncoding_)) ec = http::error::bad_transfer_encoding;
      // Where the body ends is the parser's reading: it must be the one just checked.
      else if (!this->chunked()) ec = http::error::bad_transfer_encoding;
    }
    if (ec) return;
    if (isRequest) takeHostFromTarget();
    request.upgrade = upgradeField_ && this->upgrade();
    request.keepAlive = answer.keepAlive = this->keep_alive();
    if (const boost::optional<std::uint64_t> length = this->content_length())
      request.contentLength = *length;
  }
  // An absolute-form target names the host itself, in place of the Host header, which must agree.
  void takeHostFromTarget() {
    const std::optional<std::string_view> authority = authorityOfTarget(request.target);
    if (!authority) return;
    if (request.host && !hostAgreesWithTarget(*request.host, request.target))
      request.hostDisagrees = true;
    else
      request.host = std::string(*authority);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    if (size > kMostChunked - chunked_) ec = http::error::body_limit;
    else chunked_ += size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

struct MessageFraming::Parser {
  std::unique_ptr<HttpParser<true>> request;
  std::unique_ptr<HttpParser<false>> answer;
  AnswerTo answerTo = AnswerTo::kOther;
  HeadScanner head;  // the parser sees the head only once it is whole
  bool bodyPassed = false;  // its counted body went past the parser

  template <typename F>
  decltype(auto) with(F f) {
    if (request) return f(*request);
    return f(*answer);
  }
};

MessageFraming::MessageFraming(std::unique_ptr<Parser> parser) : parser_(std::move(parser)) {}
MessageFraming::MessageFraming(MessageFraming&&) noexcept = default;
MessageFraming& MessageFraming::operator=(MessageFraming&&) noexcept = default;
MessageFraming::~MessageFraming() = default;

MessageFraming MessageFraming::request() {
  auto parser = std::make_unique<Parser>();
  parser->request = std::make_unique<HttpParser<true>>();
  return MessageFraming(std::move(parser));
}

MessageFraming MessageFraming::answer(AnswerTo asked) {
  auto parser = std::make_unique<Parser>();
  parser->answer = std::make_unique<HttpParser<false>>();
  parser->answer->skip(asked == AnswerTo::kHead);
  parser->answerTo = asked;
  return MessageFraming(std::move(parser));
}

Result<size_t> MessageFraming::feed(std::string_view bytes) {
  HeadScanner& head = parser_->head;
  if (!head.end()) {
    if (bytes.size() < head.scanned()) return Error{"the head was fed again without its start"};
    if (Status fault = head.scan(bytes)) return *fault;
    if (!head.end()) {
      if (bytes.size() >= kMaxFramingLine) return Error{"a head longer than 64 KiB"};
      return size_t{0};
    }
    if (parser_->answerTo == AnswerTo::kConnect) {
      const std::optional<int> status = statusOf(bytes.substr(0, *head.end()));
      parser_->answer->skip(status && *status / 100 == 2);
    }
  }
  size_t taken = 0;
  if (!headDone()) {
    // The parser judges the head by itself: given more, it could wait on bytes of the body for
    // a head that is no valid head (a request line cut short, say).
    const size_t headBytes = *head.end();
    while (!headDone() && taken < headBytes) {
      error_code ec;
      const size_t n = parser_->with([&](auto& p) {
        p.liftBodyLimit();
        return p.put(boost::asio::const_buffer(bytes.data() + taken, headBytes - taken), ec);
      });
      taken += n;
      if (ec && ec != http::error::need_more) return Error{ec.message()};
      if (n == 0) break;
    }
    if (!headDone()) return Error{"a head that does not end at its blank line"};
  }
  while (!done() && taken < bytes.size()) {
    error_code ec;
    const size_t n = parser_->with([&](auto& p) {
      p.liftBodyLimit();
      return p.put(boost::asio::const_buffer(bytes.data() + taken, bytes.size() - taken), ec);
    });
    taken += n;
    if (ec == http::error::need_more) break;
    if (ec) return Error{ec.message()};
    if (n == 0) break;
  }
  if (!done() && bytes.size() - taken >= kMaxFramingLine)
    return Error{headDone() ? "a chunk size line longer than 64 KiB" : "a head longer than 64 KiB"};
  return taken;
}

Status MessageFraming::finishAtEnd() {
  if (done()) return std::nullopt;
  error_code ec;
  parser_->with([&](auto& p) {
    // A source that ended before its first byte sent no message at all: a cut, like any other.
    if (p.got_some()) {
      p.put_eof(ec);
    } else {
      ec = http::error::partial_message;
    }
  });
  if (ec) return Error{ec.message()};
  return std::nullopt;
}

size_t MessageFraming::headSize() const { return parser_->head.end().value_or(0); }

bool MessageFraming::headDone() const {
  return parser_->request ? parser_->request->is_header_done() : parser_->answer->is_header_done();
}

bool MessageFraming::done() const {
  if (parser_->bodyPassed) return true;
  return parser_->request ? parser_->request->is_done() : parser_->answer->is_done();
}

std::optional<uint64_t> MessageFraming::bodyLeft() const {
  if (!headDone() || done()) return std::nullopt;
  const boost::optional<std::uint64_t> left = parser_->with(
      [](auto& p) { return p.content_length_remaining(); });
  if (!left) return std::nullopt;
  return *left;
}

void MessageFraming::bodyPassed() { parser_->bodyPassed = true; }

const RequestHead& MessageFraming::requestHead() const { return parser_->request->request; }
const AnswerHead& MessageFraming::answerHead() const { return parser_->answer->answer; }

}  // namespace gateway
