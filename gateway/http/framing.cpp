#include "http/framing.h"

// Only the parser and its buffer type are taken from Boost.Beast: it never sees a socket.
// With sanitizers, g++ 12 takes Boost's empty optional for an uninitialized one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <limits>

#include "common/ascii.h"
#include "common/trim.h"

namespace gateway {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

std::string_view view(string_view s) { return {s.data(), s.size()}; }

// Faults in a head that parsers disagree about, which is what smuggling lives on: a carriage
// return not followed by a line feed, and a header line continued on the next (obsolete line
// folding). Looks no further than the end of the head.
std::optional<std::string> headFault(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n')
      return "a carriage return without a line feed in the head";
    if (bytes[i] != '\n') continue;
    if (i >= 3 && bytes.substr(i - 3, 4) == "\r\n\r\n") return std::nullopt;  // the body may be anything
    if (i + 1 < bytes.size() && (bytes[i + 1] == ' ' || bytes[i + 1] == '\t'))
      return "a folded header line";
  }
  return std::nullopt;
}

// Transfer-Encoding of a request: a list whose last coding, and only that one, is chunked.
bool isFinalChunkedOnly(const std::string& codings) {
  size_t start = 0;
  int chunkedSeen = 0;
  bool lastIsChunked = false;
  while (start <= codings.size()) {
    size_t end = codings.find(',', start);
    if (end == std::string::npos) end = codings.size();
    const std::string coding = asciiLower(trimLine(std::string_view(codings).substr(start, end - start)));
    if (coding.empty()) return false;
    lastIsChunked = coding == "chunked";
    if (lastIsChunked) ++chunkedSeen;
    start = end + 1;
  }
  return lastIsChunked && chunkedSeen == 1;
}

template <bool isRequest>
class HttpParser final : public http::basic_parser<isRequest> {
 public:
  HttpParser() {
    this->eager(true);
    this->header_limit(static_cast<std::uint32_t>(kMaxFramingLine));
    // Bodies are streamed, so any length will do. Not boost::none: this Beast compares a
    // length with the empty limit as greater and refuses every body.
    this->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  RequestHead request;
  AnswerHead answer;

 private:
  std::optional<std::string> contentLength_;
  std::optional<std::string> transferEncoding_;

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
    }
  }
  void on_header_impl(error_code& ec) override {
    if (isRequest && transferEncoding_) {
      if (contentLength_) ec = http::error::bad_content_length;
      else if (!isFinalChunkedOnly(*transferEncoding_)) ec = http::error::bad_transfer_encoding;
    }
    if (ec) return;
    request.keepAlive = answer.keepAlive = this->keep_alive();
    if (const boost::optional<std::uint64_t> length = this->content_length())
      request.contentLength = *length;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

struct MessageFraming::Parser {
  std::unique_ptr<HttpParser<true>> request;
  std::unique_ptr<HttpParser<false>> answer;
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

MessageFraming MessageFraming::answer(bool noBody) {
  auto parser = std::make_unique<Parser>();
  parser->answer = std::make_unique<HttpParser<false>>();
  parser->answer->skip(noBody);
  return MessageFraming(std::move(parser));
}

Result<size_t> MessageFraming::feed(std::string_view bytes) {
  if (!headDone()) {
    if (std::optional<std::string> fault = headFault(bytes)) return Error{*fault};
  }
  size_t taken = 0;
  while (!done() && taken < bytes.size()) {
    error_code ec;
    const size_t n = parser_->with([&](auto& p) {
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
