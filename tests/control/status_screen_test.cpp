/*
 * Compares the text of the status screen with literal bytes, so a changed colour, space or line
 * fails here. statusScreen returns a string built from the configuration and the subdomain, so
 * nothing has to be captured.
 */
#include "control/status_screen.h"

#include <gtest/gtest.h>

#include "control/web_hosts.h"

TEST(StatusScreen, DrawsTheWholeScreenByteForByte) {
  const TunnelConfig config{"localhost:8081", "random", "", "localhost:3000"};
  // The first two sequences move the cursor home and clear the terminal, so the screen replaces
  // what was there.
  EXPECT_EQ(statusScreen(config, "abc"),
            "\033[H\033[2J"
            "\033[35m┌────────────────────────────────────────────────────────┐\033[0m\n"
            "\033[35m│              OMBRELIAN DEVELOPER TUNNEL                │\033[0m\n"
            "\033[35m└────────────────────────────────────────────────────────┘\033[0m\n"
            "\033[36mStatus\033[0m:       \033[32mOnline\033[0m\n"
            "\033[36mForwarding\033[0m:   \033[33mhttp://abc.localhost:8080\033[0m -> "
            "\033[32mhttp://localhost:3000\033[0m\n"
            "\033[36mWeb Inspect\033[0m:  http://127.0.0.1:4040 (not implemented)\n"
            "\033[90m----------------------------------------------------------\033[0m\n"
            "\033[97mHTTP Requests:\033[0m\n"
            "\033[90mMethod  Path                                     Status\033[0m\n");
}

TEST(StatusScreen, UsesThePublicDomainForARemoteGatewayAndEscapesTheSubdomain) {
  const TunnelConfig config{"[::1]:8081", "random", "", "localhost:3000"};
  const std::string screen = statusScreen(config, "a\x1b]0;x");
  EXPECT_NE(screen.find(std::string("\033[33mhttp://a\\x1b]0;x.") + publicWebDomain + "\033[0m"),
            std::string::npos)
      << screen;
}

TEST(StatusScreen, TitleBoxIsFiftyEightColumnsWide) {
  const std::string screen = statusScreen({"localhost:8081", "", "", "localhost:1"}, "x");
  // 56 bars and two corners make 58 columns. The bars are appended as strings because each takes
  // three bytes in UTF-8.
  const std::string top = "┌" + [] {
    std::string bars;
    for (int i = 0; i < 56; ++i) bars += "─";
    return bars;
  }() + "┐";
  EXPECT_NE(screen.find(top), std::string::npos);
}
