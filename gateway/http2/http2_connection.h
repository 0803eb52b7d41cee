// A visitor's HTTP/2 connection over its secure channel, driven by libnghttp2 on the gateway's
// io_context: each stream the visitor opens is handed to the public side as a connection of its
// own, a local socket pair that carries that one request as HTTP/1.1 bytes and its answer back,
// which goes to the visitor as HTTP/2. The public side owns and ends its end of each pair; this
// connection owns the other ends and the library's session, and ends them all when it ends.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/refusal_log.h"
#include "http2/frame_guard.h"
#include "stream/visitor_stream.h"

namespace gateway {

struct Http2Limits {
  uint32_t maxStreams = 100;  // streams open at once (SETTINGS_MAX_CONCURRENT_STREAMS)
  // Request body bytes one stream may have received and not yet passed on, and all the
  // connection's streams together: the most request bytes the connection holds, and room for
  // 32 streams whose tunnels take nothing before they hold back another's upload. A window of
  // 64 KiB halved the speed of an upload on loopback.
  uint32_t streamWindow = 256 * 1024;
  uint32_t connectionWindow = 8 * 1024 * 1024;
  uint32_t maxHeaderList = 64 * 1024;  // a request's decoded fields, as an HTTP/1.1 head's bound
  std::chrono::milliseconds idle{30000};  // a connection with no stream open this long ends
  // A visitor that takes no byte of what waits for it this long loses the connection; a stream
  // whose answer waits this long for a window the visitor never opens is reset.
  std::chrono::milliseconds answerIdle{60000};
};

// Given the public side's end of each stream's pair, as a plain connection, to serve and end.
using ServeHttp2Stream = std::function<void(asio::ip::tcp::socket)>;
// Given, once the connection is up, what asks its visitor to go away: a GOAWAY that lets the
// streams under way finish and takes no new one, after which the connection ends. Safe to call
// at any time, also after the connection ended.
using Http2Started = std::function<void(std::function<void()> goAway)>;

// Serves the connection until the visitor ends it, the guard closes it (GOAWAY with
// ENHANCE_YOUR_CALM, a refusal noted once per cause), or it stays idle with no stream open.
// Every stream's own end is closed on return; `channel` stays the caller's to end.
asio::awaitable<void> serveHttp2(std::shared_ptr<SecureChannel> channel, Http2Limits limits,
                                 FrameGuard guard, ServeHttp2Stream serve, RefusalLog& refusals,
                                 Http2Started started = nullptr);

}  // namespace gateway
