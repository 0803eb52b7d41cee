// Where one HTTP/1.1 message ends in a stream of bytes, and the little of its head the gateway
// acts on. A strict parser finds the boundaries; the bytes themselves are passed on as they
// came, never decoded or buffered whole. However the bytes are cut into feeds, the verdict and
// the boundaries are the same, and the work is linear in the bytes fed. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace gateway {

struct RequestHead {
  std::string method;                     // as received
  std::string target;                     // as received
  // The host the request is for: an absolute-form target's authority, else the one Host
  // header, if any.
  std::optional<std::string> host;
  bool hostDisagrees = false;  // an absolute-form target and a Host header name two hosts
  std::optional<uint64_t> contentLength;  // when the body is counted
  bool keepAlive = false;  // the connection may carry another request after this one
  bool isHead = false;     // its answer has no body whatever its head says
  bool isConnect = false;  // a 2xx answer turns the connection into a tunnel
  bool upgrade = false;    // asks to switch protocols (Upgrade, and Connection: upgrade)
};

// What an answer answers, as far as its framing depends on it.
enum class AnswerTo {
  kOther,
  kHead,     // no body, whatever the head says
  kConnect,  // a 2xx has no body (the connection becomes a tunnel); any other is framed as usual
};

struct AnswerHead {
  int status = 0;
  bool keepAlive = false;  // the answer lets the connection carry another request
};

// Follows one message: a request from the public side, or the answer from the data side.
class MessageFraming {
 public:
  // A request; its ambiguous framings are refused (see feed).
  static MessageFraming request();
  // An answer to a request.
  static MessageFraming answer(AnswerTo asked = AnswerTo::kOther);

  MessageFraming(MessageFraming&&) noexcept;
  MessageFraming& operator=(MessageFraming&&) noexcept;
  ~MessageFraming();

  // Takes as many of the bytes at the front of `bytes` as belong to this message and returns
  // their count: fewer than given when the message ends inside them, none when more bytes are
  // needed to decide (an incomplete head or chunk size line). The caller keeps the bytes not
  // taken and feeds them again with what follows: they are not looked at twice. An error means
  // the bytes are no valid, unambiguous message: nothing more of this connection can be carried
  // as HTTP. The head is taken only once it is whole.
  Result<size_t> feed(std::string_view bytes);

  // The source ended. Completes an answer that ends by close; any other message that is not
  // done yet was cut off, which is an error.
  Status finishAtEnd();

  bool headDone() const;
  // Once headDone(): how many bytes the head had, its blank line included.
  size_t headSize() const;
  bool done() const;

  // Once headDone() and not done(): how many body bytes are still to come, when the head gave
  // a Content-Length; none for a chunked body or one that ends by close. Those bytes need no
  // parsing, so the caller may pass them on by itself and then call bodyPassed().
  std::optional<uint64_t> bodyLeft() const;
  // The caller passed the bodyLeft() bytes on: the message is done.
  void bodyPassed();
  // Once headDone(): what the head said (the one that matches the kind).
  const RequestHead& requestHead() const;
  const AnswerHead& answerHead() const;

 private:
  struct Parser;
  explicit MessageFraming(std::unique_ptr<Parser> parser);
  std::unique_ptr<Parser> parser_;
};

// The largest request or answer head, and the largest run of bytes that must be seen whole
// before it can be passed on (a chunk size line with its extensions).
inline constexpr size_t kMaxFramingLine = 64 * 1024;

}  // namespace gateway
