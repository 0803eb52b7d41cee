#include "http2/http2_connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/net.h"
#include "common/no_throw.h"
#include "http2/answer_reader.h"
#include "http2/http2_stream.h"
#include "http2/request_head.h"
#include "http2/socket_pair.h"
#include "limits/idle_watch.h"
#include "limits/send_watch.h"
#include "stream/read_more.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Answer bytes read from a stream's pair ahead of what the visitor's window lets go: past them
// the pair is not read, and the answer waits at the tunnel.
constexpr size_t kAnswerRoom = 64 * 1024;
constexpr size_t kSendBatch = 64 * 1024;  // frames gathered into one write to the channel
// A header block is at most this many CONTINUATION frames after its HEADERS, each at most the
// 16 KiB frame size: the library decodes it as it comes and holds none of it, and the fields
// kept are bounded by the header list's size.
constexpr size_t kMostContinuations = 32;
constexpr size_t kBombFactor = 8;  // a header list this many times its bound is not read on

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<SecureChannel> channel, Http2Limits limits, FrameGuard guard,
             ServeHttp2Stream serve, RefusalLog& refusals)
      : channel_(std::move(channel)),
        executor_(channel_->socket().get_executor()),
        limits_(limits),
        guard_(std::move(guard)),
        serve_(std::move(serve)),
        refusals_(refusals),
        wake_(executor_, 1) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run(Http2Started started);

 private:
  void goAway();
  bool startSession();
  asio::awaitable<void> readFrames(std::shared_ptr<Connection> self);
  asio::awaitable<void> writeRequest(std::shared_ptr<Connection> self, std::shared_ptr<Http2Stream> s);
  asio::awaitable<void> readAnswer(std::shared_ptr<Connection> self, std::shared_ptr<Http2Stream> s);
  void startStream(const std::shared_ptr<Http2Stream>& s, bool ended);
  void answerAlone(const std::shared_ptr<Http2Stream>& s, int status, std::string body);
  void submitAnswerHead(Http2Stream& s, const AnswerHeadFields& head, bool bodyFollows);
  void giveBack(Http2Stream& s, size_t bytes);
  void closeFor(std::string_view cause);
  std::shared_ptr<Http2Stream> streamOf(int32_t id) {
    const auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second;
  }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t flags,
                      void* self);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t length, void* self);
  static int onStreamClosed(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self);

  std::shared_ptr<SecureChannel> channel_;
  asio::any_io_executor executor_;
  Http2Limits limits_;
  FrameGuard guard_;
  ServeHttp2Stream serve_;
  RefusalLog& refusals_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;  // open streams, by id
  Signal wake_;  // the library may have frames to send, or the visitor's side ended
  bool readEnded_ = false;
  bool over_ = false;  // the connection is done: no task touches the session again
  uint64_t framesIn_ = 0;
  uint64_t busyLooks_ = 0;
};

bool Connection::startSession() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &onStreamClosed);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &onFrameSent);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows are given back as the tunnel takes the bytes, not as they arrive.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_max_continuations(options, kMostContinuations);
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.maxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.maxHeaderList},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},  // WebSockets over the connection (RFC 8441)
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
    return false;
  const uint32_t window = std::max(limits_.connectionWindow, limits_.streamWindow);
  return nghttp2_session_set_local_window_size(
             session_, NGHTTP2_FLAG_NONE, 0,
             static_cast<int32_t>(std::min<uint32_t>(window, NGHTTP2_MAX_WINDOW_SIZE))) == 0;
}

void Connection::goAway() {
  if (over_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  notify(wake_);
}

asio::awaitable<void> Connection::run(Http2Started started) {
  if (!startSession()) co_return;
  asio::co_spawn(executor_, readFrames(shared_from_this()), asio::detached);
  if (started) {
    started([weak = weak_from_this()] {
      if (std::shared_ptr<Connection> self = weak.lock()) self->goAway();
    });
  }
  // A connection with no stream open is idle; one whose streams are open is not this watch's to
  // bound (each stream's exchange has its own).
  IdleWatch idle(
      executor_, limits_.idle,
      [this] { return streams_.empty() ? framesIn_ : ++busyLooks_ + framesIn_; },
      [this] {
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        notify(wake_);
      });
  // A visitor that takes nothing sent to it holds every stream of the connection: past the
  // limit the connection ends, as an HTTP/1.1 one's stream does.
  SendWatch stalled(
      channel_->socket(), limits_.answerIdle, [this] { return channel_->bytesSent(); },
      [this] {
        asio::error_code ignored;
        const asio::ip::tcp::endpoint from = channel_->socket().remote_endpoint(ignored);
        refusals_.note(Refusal::kIdleAnswer,
                       "public HTTP/2 connection from " + from.address().to_string() +
                           ": its visitor took no byte for the -answer-idle time; the "
                           "connection was ended");
        channel_->socket().cancel(ignored);
      });
  for (bool failed = false; !failed;) {
    for (;;) {
      std::string batch;
      while (batch.size() < kSendBatch) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) {
          failed = n < 0;
          break;
        }
        batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (batch.empty()) break;
      auto [ec, written] = co_await channel_->writeAll(asio::buffer(batch));
      if (ec) failed = true;
      if (ec) break;
    }
    if (failed || readEnded_) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    (void)co_await wake_.async_receive(kNoThrow);
  }
  over_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    closeQuietly(s->ours);  // which ends the stream's exchange
    notify(s->toLocalReady);
    notify(s->answerRoom);
  }
  streams_.clear();
}

// `self` keeps the connection alive while the task runs, as in the stream tasks below.
asio::awaitable<void> Connection::readFrames(std::shared_ptr<Connection>) {
  std::string buffer(kReadChunk, '\0');
  while (!over_) {
    auto [ec, n] = co_await channel_->readSome(asio::buffer(buffer));
    if (over_) break;
    if (n > 0) {
      // The guard reads every frame, those that the library skips without a callback too.
      const std::span<const uint8_t> got(reinterpret_cast<const uint8_t*>(buffer.data()), n);
      if (guard_.onReceived(got) == FrameGuard::Verdict::kClose) {
        closeFor(guard_.cause());
        break;
      }
      const ssize_t taken = nghttp2_session_mem_recv(
          session_, reinterpret_cast<const uint8_t*>(buffer.data()), n);
      notify(wake_);
      if (taken == NGHTTP2_ERR_CALLBACK_FAILURE) break;  // the guard's close, noted already
      if (taken < 0) {
        // Frames the library refuses (a flood it counts, too many CONTINUATION frames, no
        // preface): the connection ends with the GOAWAY the library queued or this one.
        closeFor(nghttp2_strerror(static_cast<int>(taken)));
        break;
      }
    }
    if (ec) break;
  }
  readEnded_ = true;
  notify(wake_);
}

void Connection::closeFor(std::string_view cause) {
  asio::error_code ignored;
  const asio::ip::tcp::endpoint from = channel_->socket().remote_endpoint(ignored);
  refusals_.note(RefusalCause(Refusal::kHttp2Frames, std::string(cause)),
                 "public HTTP/2 connection from " + from.address().to_string() +
                     " closed: " + std::string(cause));
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  notify(wake_);
}

int Connection::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void* self) {
  auto& c = *static_cast<Connection*>(self);
  ++c.framesIn_;
  return 0;
}

int Connection::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Http2Stream>(frame->hd.stream_id, c.executor_);
  c.streams_[s->id] = s;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  return 0;
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                         void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;  // the request's trailers are not carried
  std::shared_ptr<Http2Stream> s = c.streamOf(frame->hd.stream_id);
  if (!s) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts; past it the request gets a 431 page.
  s->fieldBytes += nameLength + valueLength + 32;
  if (s->fieldBytes > c.limits_.maxHeaderList) s->tooLarge = true;
  // Far past the bound the block is a bomb (one-byte references to a large field, each decoding
  // to kilobytes): the library checks every field it decodes before this callback, so the rest
  // of the block is left to it undecoded into fields, and the stream is reset.
  if (s->fieldBytes > kBombFactor * size_t{c.limits_.maxHeaderList})
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->tooLarge) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
  std::string v(reinterpret_cast<const char*>(value), valueLength);
  Http2RequestHead& r = s->request;
  if (n == ":method") r.method = std::move(v);
  else if (n == ":scheme") r.scheme = std::move(v);
  else if (n == ":authority") r.authority = std::move(v);
  else if (n == ":path") r.path = std::move(v);
  else if (n == ":protocol") r.protocol = std::move(v);
  else if (!n.empty() && n[0] != ':') r.fields.emplace_back(std::string(n), std::move(v));
  return 0;
}

int Connection::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  std::shared_ptr<Http2Stream> s = c.streamOf(frame->hd.stream_id);
  if (!s) return 0;
  const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c.startStream(s, ended);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_RST_STREAM) s->resetByVisitor = true;
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && ended &&
      !s->requestEnded) {
    s->requestEnded = true;
    if (s->chunked) s->toLocal += "0\r\n\r\n";
    notify(s->toLocalReady);
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                            size_t length, void* self) {
  auto& c = *static_cast<Connection*>(self);
  std::shared_ptr<Http2Stream> s = c.streamOf(id);
  if (!s || s->localGone) {
    nghttp2_session_consume_connection(c.session_, length);
    if (s) nghttp2_session_consume_stream(c.session_, id, length);
    return 0;
  }
  if (s->chunked) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", length);
    s->toLocal += size;
  }
  s->toLocal.append(reinterpret_cast<const char*>(data), length);
  if (s->chunked) s->toLocal += "\r\n";
  s->unconsumed += length;
  notify(s->toLocalReady);
  return 0;
}

int Connection::onStreamClosed(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto& c = *static_cast<Connection*>(self);
  std::shared_ptr<Http2Stream> s = c.streamOf(id);
  if (!s) return 0;
  c.streams_.erase(id);
  s->closed = true;
  // Bytes it received and never passed on still count against the connection's window.
  if (s->unconsumed > 0) nghttp2_session_consume_connection(c.session_, s->unconsumed);
  s->unconsumed = 0;
  closeQuietly(s->ours);  // a stream the visitor reset ends its exchange here
  notify(s->toLocalReady);
  notify(s->answerRoom);
  if (c.guard_.onStreamClosed(id, s->resetByVisitor, s->answered) == FrameGuard::Verdict::kClose)
    c.closeFor(c.guard_.cause());
  return 0;
}

int Connection::onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  std::shared_ptr<Http2Stream> s = c.streamOf(frame->hd.stream_id);
  // An answer that is whole before its request: the rest of the request is not wanted, and the
  // stream would stay open for as long as the visitor sends it.
  if (s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->requestEnded &&
      (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

void Connection::startStream(const std::shared_ptr<Http2Stream>& s, bool ended) {
  s->requestEnded = ended;
  if (s->tooLarge) {
    answerAlone(s, 431, "The request's header fields are too large.\n");
    return;
  }
  Result<Http1Request> request = http1Request(s->request, !ended, newWebsocketKey());
  if (!request.ok()) {
    answerAlone(s, s->request.method == "CONNECT" ? 501 : 400, request.error().text + "\n");
    return;
  }
  std::optional<std::pair<tcp::socket, tcp::socket>> pair = makeSocketPair(executor_);
  if (!pair) {  // out of descriptors: the visitor may try it again
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  s->reader.emplace(request.value().isHead, request.value().upgrade);
  s->chunked = request.value().chunked;
  s->raw = request.value().upgrade;
  s->toLocal = std::move(request.value().head);
  s->ours = std::move(pair->first);
  serve_(std::move(pair->second));
  asio::co_spawn(executor_, writeRequest(shared_from_this(), s), asio::detached);
  asio::co_spawn(executor_, readAnswer(shared_from_this(), s), asio::detached);
}

void Connection::answerAlone(const std::shared_ptr<Http2Stream>& s, int status, std::string body) {
  s->localGone = true;
  s->answerBody = std::move(body);
  s->answerEnded = true;
  submitAnswerHead(*s, {status, {{"content-type", "text/plain; charset=utf-8"}}}, true);
}

void Connection::submitAnswerHead(Http2Stream& s, const AnswerHeadFields& head, bool bodyFollows) {
  HeaderFields fields{{":status", std::to_string(head.status)}};
  fields.insert(fields.end(), head.fields.begin(), head.fields.end());
  const std::vector<nghttp2_nv> nv = nameValues(fields);
  if (head.status / 100 == 1) {
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, nv.data(), nv.size(),
                           nullptr);
    return;
  }
  s.answered = true;
  nghttp2_data_provider body{};
  body.source.ptr = &s;
  body.read_callback = &readAnswerBody;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), bodyFollows ? &body : nullptr);
}

void Connection::giveBack(Http2Stream& s, size_t bytes) {
  if (bytes == 0) return;
  nghttp2_session_consume_connection(session_, bytes);
  if (!s.closed) nghttp2_session_consume_stream(session_, s.id, bytes);
  notify(wake_);
}

asio::awaitable<void> Connection::writeRequest(std::shared_ptr<Connection>,
                                               std::shared_ptr<Http2Stream> s) {
  while (!over_ && !s->closed) {
    if (s->toLocal.empty()) {
      if (s->requestEnded && s->raw) {
        // The visitor's half of a switched stream ended: so does the pair's, which the relay
        // passes on.
        asio::error_code ignored;
        s->ours.shutdown(tcp::socket::shutdown_send, ignored);
      }
      if (s->requestEnded) co_return;
      (void)co_await s->toLocalReady.async_receive(kNoThrow);
      continue;
    }
    std::string out = std::move(s->toLocal);
    s->toLocal = std::string();
    const size_t passed = s->unconsumed;
    s->unconsumed = 0;
    auto [ec, written] = co_await asio::async_write(s->ours, asio::buffer(out), kNoThrow);
    if (over_) co_return;
    giveBack(*s, passed);
    if (ec) {
      // The public side took no more (its answer came, or it failed): the rest is dropped.
      s->localGone = true;
      giveBack(*s, s->unconsumed);
      s->unconsumed = 0;
      co_return;
    }
  }
}

asio::awaitable<void> Connection::readAnswer(std::shared_ptr<Connection>,
                                             std::shared_ptr<Http2Stream> s) {
  // Once the pair stops being read for want of window, nothing else notices the visitor that
  // never opens it: the stream, its buffered answer and a place among the connection's streams
  // would be held for as long as the connection lives.
  IdleWatch stalled(
      executor_, limits_.answerIdle,
      [this, s] {
        // Only a closed window is this watch's: a visitor that takes no byte at all is the
        // connection's send watch's to end.
        if (over_ || s->closed || s->answerBody.empty())
          return s->answerTaken + ++s->unstalledLooks;
        const bool windowShut =
            std::min(nghttp2_session_get_stream_remote_window_size(session_, s->id),
                     nghttp2_session_get_remote_window_size(session_)) <= 0;
        return windowShut ? s->answerTaken : s->answerTaken + ++s->unstalledLooks;
      },
      [this, s] {
        if (over_ || s->closed) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        s->localGone = true;
        asio::error_code ec;
        const tcp::endpoint from = channel_->socket().remote_endpoint(ec);
        refusals_.note(RefusalCause(Refusal::kIdleAnswer),
                       "public HTTP/2 stream from " + from.address().to_string() +
                           ": its visitor took no byte of the answer for the -answer-idle time; "
                           "the stream was reset");
        notify(wake_);
      });
  std::string got;
  for (;;) {
    while (s->answerBody.size() >= kAnswerRoom && !over_ && !s->closed)
      (void)co_await s->answerRoom.async_receive(kNoThrow);
    if (over_ || s->closed) co_return;
    got.clear();
    const asio::error_code ec = co_await readMore(s->ours, got, kReadChunk);
    if (over_ || s->closed) co_return;
    AnswerEvents events;
    const Status read = ec ? s->reader->finishAtEnd(events) : s->reader->feed(got, events);
    for (const AnswerHeadFields& head : events.heads) {
      const bool final = head.status / 100 != 1;
      const bool bodyFollows = !(final && events.ended && events.body.empty() &&
                                 events.trailers.empty() && &head == &events.heads.back());
      submitAnswerHead(*s, head, bodyFollows);
    }
    s->answerBody += events.body;
    s->trailers.insert(s->trailers.end(), events.trailers.begin(), events.trailers.end());
    if (events.ended) s->answerEnded = true;
    if (s->deferred && (!s->answerBody.empty() || s->answerEnded)) {
      s->deferred = false;
      nghttp2_session_resume_data(session_, s->id);
    }
    if (read) {  // cut off, or no answer that can be followed: the visitor must not take it whole
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      s->localGone = true;
    }
    notify(wake_);
    if (read || s->answerEnded || ec) break;
  }
  // The answer is whole: the public side's next read of the pair meets its end.
  closeQuietly(s->ours);
}

}  // namespace

asio::awaitable<void> serveHttp2(std::shared_ptr<SecureChannel> channel, Http2Limits limits,
                                 FrameGuard guard, ServeHttp2Stream serve, RefusalLog& refusals,
                                 Http2Started started) {
  auto connection = std::make_shared<Connection>(std::move(channel), limits, std::move(guard),
                                                 std::move(serve), refusals);
  co_await connection->run(std::move(started));
}

}  // namespace gateway
