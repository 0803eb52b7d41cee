// The copy from a data connection to a TLS visitor, as common/stream_copy's copyStream promises
// it. While bytes come in bulk, their encryption runs on a TLS thread, chunk by chunk, while the
// relay thread serves its other connections; it then sends the chunk's records and receives the
// next one: the relay thread keeps the system calls, and the cipher's CPU is no longer its own.
// A small answer, or a stream without TLS threads, is encrypted on the relay thread as it is
// sent.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>

#include "common/stream_copy.h"
#include "tls/tls_stream.h"

namespace gateway {

asio::awaitable<CopyEnd> copyToTls(asio::ip::tcp::socket& from, TlsStream& to, uint64_t& moved,
                                   uint64_t limit = kNoCopyLimit);

}  // namespace gateway
