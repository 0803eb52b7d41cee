#include <gtest/gtest.h>

#include "common/net.h"
#include "support/loopback.h"

namespace {

// A listener whose accept queue is full: further connection attempts get no answer at all.
struct SilentListener {
  explicit SilentListener(asio::io_context& context) : acceptor(context), filler(context) {
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  tcp::acceptor acceptor;
  tcp::socket filler;  // takes the only place in the queue
};

TEST(ConnectTcp, EndsWithATimeOutWhenNoAnswerComesWithinTheLimit) {
  asio::io_context context;
  SilentListener silent(context);
  const std::string address = addressOf(silent.acceptor);
  Result<tcp::socket> socket =
      runToCompletion(context, connectTcp(address, std::chrono::milliseconds(300)));
  ASSERT_FALSE(socket.ok()) << "connected although the queue was full";
  EXPECT_EQ(socket.error().text, "connect " + address + ": timed out after 300 ms");
}

}  // namespace
