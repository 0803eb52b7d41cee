// What the platform layer writes where the output is redirected.
#include "common/platform.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

// Box drawing, a non-ASCII path, colours and line feeds pass as the same bytes: no "\r\n"
// and no code page conversion on Windows either.
TEST(WriteStdout, PassesTheBytesUnchangedWhenRedirected) {
  const std::string text =
      "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90 C:\\Users\\J\xC3\xBCrgen\n\033[32mline\033[0m\n\n";
  testing::internal::CaptureStdout();
  writeStdout(text);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
}

#ifdef __linux__
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}
#endif

// The gateway tunes its listeners only, where that reaches every socket they accept: a socket
// accepted from a tuned listener must carry every option itself.
TEST(TuneListener, AcceptedSocketsCarryTheListenersOptionsWhereItSaysSo) {
  using asio::ip::tcp;
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const bool inherited = tuneListener(listener);
  tcp::socket client(context);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  if (!inherited) GTEST_SKIP() << "accepted sockets are tuned one by one on this platform";
  tcp::no_delay noDelay;
  asio::socket_base::keep_alive keepAlive;
  accepted.get_option(noDelay);
  accepted.get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
#ifdef __linux__
  const int fd = accepted.native_handle();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
#endif
}

}  // namespace
