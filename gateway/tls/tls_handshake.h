// A visitor's TLS handshake, run on one of the TLS side's handshake threads (on the caller's own
// thread when it has none), bounded in time; the stream comes back to the caller's thread to be
// relayed there. A connection whose handshake failed has been ended where it ran.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "tls/tls_side.h"
#include "tls/tls_stream.h"

namespace gateway {

struct HandshakeDone {
  std::shared_ptr<TlsStream> stream;  // set when it worked, on the caller's executor
  asio::error_code failed;            // else why not
  bool timedOut = false;              // it did not finish within the limit
  std::string asked;                  // the name the visitor asked for, if any
};

asio::awaitable<HandshakeDone> handshakeTls(std::shared_ptr<TlsSide> side,
                                            asio::ip::tcp::socket socket,
                                            std::chrono::milliseconds limit);

}  // namespace gateway
