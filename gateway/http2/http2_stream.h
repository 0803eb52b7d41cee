// One stream of a visitor's HTTP/2 connection as the connection drives it: its end of the
// socket pair, the request as it comes and the answer as it goes. Owned by the connection while
// the library knows the stream, and by the stream's two tasks while they run; used on the
// gateway's io_context thread only.
#pragma once

#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <nghttp2/nghttp2.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http2/answer_reader.h"
#include "http2/request_head.h"

namespace gateway {

// A wake-up with room for one: a second before the first is taken is the same wake-up.
using Signal = asio::experimental::channel<void(asio::error_code, bool)>;

inline void notify(Signal& signal) { (void)signal.try_send(asio::error_code{}, true); }

struct Http2Stream {
  Http2Stream(int32_t i, const asio::any_io_executor& executor)
      : id(i), ours(executor), toLocalReady(executor, 1), answerRoom(executor, 1) {}
  int32_t id;
  asio::ip::tcp::socket ours;  // this side's end of the pair
  Http2RequestHead request;
  size_t fieldBytes = 0;
  bool tooLarge = false;
  // The request side: HTTP/1.1 bytes for the pair, and the DATA bytes among them whose window
  // is given back once the pair has taken them.
  std::string toLocal;
  size_t unconsumed = 0;
  bool chunked = false;
  bool raw = false;  // after an extended CONNECT: DATA is the protocol's own bytes both ways
  bool requestEnded = false;
  bool localGone = false;  // the pair takes no more: DATA is given back as it comes
  Signal toLocalReady;
  // The answer side.
  std::optional<AnswerReader> reader;
  std::string answerBody;  // read from the pair, not yet in a DATA frame
  HeaderFields trailers;
  bool answerEnded = false;
  bool answered = false;
  bool deferred = false;  // the library waits for answerBody to be resumed
  uint64_t answerTaken = 0;  // answer bytes the visitor's window has let go
  uint64_t unstalledLooks = 0;
  bool resetByVisitor = false;
  bool closed = false;
  Signal answerRoom;
};

// The fields as the library takes them; they point into `fields`, which must outlive them.
std::vector<nghttp2_nv> nameValues(const HeaderFields& fields);

// The library's data source of an answer's DATA frames (its source the Http2Stream): the body
// read from the pair so far, deferred while there is none, and the trailers at its end.
ssize_t readAnswerBody(nghttp2_session* session, int32_t id, uint8_t* into, size_t length,
                       uint32_t* flags, nghttp2_data_source* source, void*);

}  // namespace gateway
