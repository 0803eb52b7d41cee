// A gateway that misbehaves on purpose: floods, a full descriptor table, an endless line, and
// control bytes in everything it says. The client must keep running and keep serving.
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "hardening/client_under_test.h"
#include "support/process.h"

namespace {

TEST(HostileGateway, AFloodOfOpenLinesIsServedOrRefusedStreamByStream) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.start());
  const size_t flood = 20000 / kScale;
  // All in one write: far faster than the local server accepts.
  ASSERT_TRUE(tunnel.fakes.open(idsOf("ok-64-", 0, flood)));

  // Every stream either reaches the gateway and carries its answer, or fails with its line.
  const bool settled = eventually(
      [&] { return tunnel.fakes.gatewayEnds() + tunnel.failureLines() >= flood; }, 240s);
  EXPECT_TRUE(settled) << tunnel.fakes.gatewayEnds() << " ended, " << tunnel.failureLines()
                       << " failed";
  EXPECT_EQ(tunnel.fakes.gatewayEnds() + tunnel.failureLines(), flood);
  EXPECT_EQ(tunnel.fakes.incomplete(), std::vector<std::string>{});
  EXPECT_EQ(countOf(tunnel.client->err(), "\n"), tunnel.failureLines()) << tunnel.client->err();

  // Still answering: a stream announced after the flood is relayed whole.
  ASSERT_TRUE(tunnel.fakes.open({"ok-100000-424242"}));
  ASSERT_TRUE(tunnel.fakes.waitForGatewayEnds(tunnel.fakes.gatewayEnds() + 1, 60s));
  const std::optional<GatewaySide> late = tunnel.fakes.gatewaySide("ok-100000-424242");
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->complete);
  EXPECT_EQ(kill(tunnel.client->pid(), 0), 0);
  RecordProperty("peak_rss_kib", std::to_string(tunnel.client->highWaterKiB()));
  std::printf("flood of %zu: %zu relayed, %zu refused, peak RSS %zu KiB\n", flood,
              tunnel.fakes.gatewayEnds() - 1, tunnel.failureLines(),
              tunnel.client->highWaterKiB());
}

TEST(HostileGateway, StreamsPastTheOpenFileLimitFailAloneAndServiceResumes) {
  if (HARDENING_SANITIZED) {
    // Sanitized builds are slow enough that every stream of the burst fails (see below) and the
    // case takes long; it runs in the plain build.
    GTEST_SKIP() << "runs in the plain build only";
  }
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.start({.openFileLimit = 256}));
  ASSERT_TRUE(eventually([&] { return tunnel.client->openDescriptors() > 0; }, 5s));
  const size_t before = tunnel.client->openDescriptors();

  // Held streams keep two descriptors each, so 300 of them cannot all fit under 256.
  const size_t held = 300;
  ASSERT_TRUE(tunnel.fakes.open(idsOf("hold-", 0, held)));
  ASSERT_TRUE(eventually(
      [&] { return tunnel.fakes.dataConnections() + tunnel.failureLines() >= held; }, 60s))
      << tunnel.fakes.dataConnections() << " connected, " << tunnel.failureLines() << " failed";
  // All 300 local connections of the burst may be opened before any data connection, so how
  // many streams get both descriptors depends on timing, down to none; what matters is that each
  // failure is logged and that the client serves again once descriptors are free.
  const size_t failed = tunnel.failureLines();
  EXPECT_GT(failed, 0u);
  EXPECT_GT(countOf(tunnel.client->err(), "Too many open files"), 0u) << tunnel.client->err();
  EXPECT_EQ(countOf(tunnel.client->err(), "\n"), failed) << tunnel.client->err();

  // The held streams end normally once answered, and their descriptors come back.
  const size_t connected = tunnel.fakes.dataConnections();
  tunnel.fakes.release();
  EXPECT_TRUE(tunnel.fakes.waitForGatewayEnds(connected, 60s));
  EXPECT_TRUE(eventually([&] { return tunnel.client->openDescriptors() == before; }, 20s))
      << tunnel.client->openDescriptors() << " open, " << before << " before";

  // New streams are served again, every one of them.
  const size_t fresh = 100;
  ASSERT_TRUE(tunnel.fakes.open(idsOf("ok-10000-", 0, fresh)));
  EXPECT_TRUE(tunnel.fakes.waitForGatewayEnds(connected + fresh, 60s));
  for (const std::string& id : idsOf("ok-10000-", 0, fresh)) {
    std::optional<GatewaySide> side = tunnel.fakes.gatewaySide(id);
    EXPECT_TRUE(side && side->complete) << id;
  }
  EXPECT_EQ(tunnel.failureLines(), failed);
}

TEST(HostileGateway, AnEndlessControlLineEndsTheTunnelWithBoundedMemory) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(eventually([&] { return tunnel.client->residentKiB() > 0; }, 5s));
  const size_t before = tunnel.client->residentKiB();
  tunnel.fakes.sendEndlessLine();
  EXPECT_EQ(tunnel.client->wait(60s), 0);
  EXPECT_EQ(maskTimeStamps(tunnel.client->err()),
            "<time> \033[31mDisconnected from gateway: line longer than 1048576 bytes\033[0m\n");
  // The line is cut at 1 MiB; a client that kept it would grow with it. Its usage counts the
  // copy of this test process that it was before its exec, which grows with the tests run here.
  const size_t base = std::max(before, tunnel.client->forkedFromKiB());
  EXPECT_LT(tunnel.client->highWaterKiB(), base + 16 * 1024);
}

// Strips the colour sequences the client itself writes; what remains must hold no control
// character besides line feeds and must be valid UTF-8.
std::string withoutOwnSequences(std::string text) {
  for (const char* own : {"\033[0m", "\033[31m", "\033[32m", "\033[33m", "\033[35m", "\033[36m",
                          "\033[36;4m", "\033[37m", "\033[90m", "\033[97m", "\033[H\033[2J"}) {
    for (size_t at; (at = text.find(own)) != std::string::npos;) text.erase(at, strlen(own));
  }
  return text;
}

testing::AssertionResult isPlainText(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) {
      return testing::AssertionFailure() << "control byte " << int(c) << " at " << i;
    }
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return testing::AssertionFailure() << "C1 control at " << i;
    }
    if (c >= 0x80) {  // a lead byte must start a whole sequence
      const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (n == 0 || i + n > text.size()) return testing::AssertionFailure() << "bad UTF-8 at " << i;
      for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
          return testing::AssertionFailure() << "bad UTF-8 at " << i;
      i += n - 1;
    }
  }
  return testing::AssertionSuccess();
}

TEST(HostileGateway, ControlBytesAndInvalidUtf8InGatewayTextsAreShownAsEscapes) {
  struct Case {
    std::string answer;  // to REGISTER
    std::string shownOut, shownErr;
  };
  const Case cases[] = {
      {"PENDING_AUTH s\x1b]0;t\x07\xff\nSUCCESS de\x1b[2Jmo\xc2\x85x\n",
       "/developer-tunnels/auth?session=s\\x1b]0;t\\x07\\xff",
       ""},
      {"SUCCESS de\x1b[2Jmo\xc2\x9bx\xc0\n", "http://de\\x1b[2Jmo\\u009bx\\xc0.localhost:8080", ""},
      {"ERROR \x1b[5m\xfe\x08\n", "", "Registration failed: ERROR \\x1b[5m\\xfe\\x08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Tunnel tunnel(c.answer);
    ASSERT_TRUE(tunnel.start());
    if (c.shownErr.empty()) {
      // Registered: one stream whose request line and status line carry the same bytes.
      ASSERT_TRUE(tunnel.fakes.open({"weird-1"}));
      ASSERT_TRUE(tunnel.fakes.waitForGatewayEnds(1, 30s));
      ASSERT_TRUE(tunnel.client->waitForOut("weird", 10s));
      EXPECT_NE(tunnel.client->out().find(
                    "\033[32mG\\x1bT\\x07\033[0m /weird-1\\xff" + std::string(28 + 1, ' ') +
                    "\033[32m2\\x1b[31m00 O\\u009bK\\xc0\033[0m\n"),
                std::string::npos)
          << tunnel.client->out();
    } else {
      EXPECT_EQ(tunnel.client->wait(20s), 1);
    }
    EXPECT_NE(tunnel.client->out().find(c.shownOut), std::string::npos) << tunnel.client->out();
    EXPECT_NE(tunnel.client->err().find(c.shownErr), std::string::npos) << tunnel.client->err();
    EXPECT_TRUE(isPlainText(withoutOwnSequences(tunnel.client->out())));
    EXPECT_TRUE(isPlainText(withoutOwnSequences(tunnel.client->err())));
  }
}

}  // namespace
