/*
 * Sends each operation on a visitor's connection down one of two paths: to the secure channel when
 * secure() returns one, otherwise to the plain socket held in the variant's first slot. Reads and
 * writes report their errors in the returned Transfer, and the copies report theirs in a CopyEnd.
 */
#include "stream/visitor_stream.h"

#include <asio/write.hpp>

#include "common/net.h"
#include "common/no_throw.h"

using asio::ip::tcp;

namespace gateway {

asio::awaitable<Transfer> VisitorStream::readSome(asio::mutable_buffer into) {
  if (SecureChannel* channel = secure()) co_return co_await channel->readSome(into);
  co_return co_await std::get<0>(v_).async_read_some(into, kNoThrow);
}

asio::awaitable<Transfer> VisitorStream::writeAll(asio::const_buffer from) {
  if (SecureChannel* channel = secure()) co_return co_await channel->writeAll(from);
  co_return co_await asio::async_write(std::get<0>(v_), from, kNoThrow);
}

void VisitorStream::end() {
  if (SecureChannel* channel = secure()) {
    channel->end();
    return;
  }
  // The early return above matters: a channel ends its own connection, so the socket is not ended
  // here as well.
  endConnection(std::get<0>(v_));
}

void VisitorStream::reset() {
  // A secure channel's close_notify would wait behind what the visitor does not take.
  resetConnection(socket());
}

asio::awaitable<CopyEnd> copyStream(VisitorStream& from, tcp::socket& to, uint64_t& moved,
                                    uint64_t limit) {
  if (SecureChannel* channel = from.secure()) co_return co_await channel->copyOut(to, moved, limit);
  // The leading :: picks the socket-to-socket copy outside this namespace.
  co_return co_await ::copyStream(from.socket(), to, moved, limit);
}

asio::awaitable<CopyEnd> copyStream(tcp::socket& from, VisitorStream& to, uint64_t& moved,
                                    uint64_t limit) {
  if (SecureChannel* channel = to.secure()) co_return co_await channel->copyIn(from, moved, limit);
  co_return co_await ::copyStream(from, to.socket(), moved, limit);
}

}  // namespace gateway
