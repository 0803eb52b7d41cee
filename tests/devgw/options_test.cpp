// The gateway's command line as options.
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// Parses the flags and turns them into options as if the process could open 1024 descriptors. The
// parse is checked with EXPECT because ASSERT works only in functions that return void.
Result<GatewayOptions> optionsFor(std::vector<std::string> args) {
  const ParsedFlags parsed = gatewayFlags().parse(args);
  EXPECT_EQ(parsed.outcome, ParsedFlags::Outcome::kParsed) << parsed.message;
  return optionsFrom(parsed, 1024);
}

TEST(GatewayOptions, DefaultsAreTheLocalDevelopmentAddresses) {
  Result<GatewayOptions> options = optionsFor({});
  // ASSERT stops the test here, since value() below is meaningful only for a result that is ok.
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().controlAddress, "127.0.0.1:8081");
  EXPECT_EQ(options.value().publicAddress, "127.0.0.1:8080");
  EXPECT_EQ(options.value().webAddress, "127.0.0.1:3000");
  EXPECT_EQ(options.value().domain, "localhost");
  EXPECT_FALSE(options.value().browserAuthorization);
  EXPECT_TRUE(options.value().tokens.empty());
}

TEST(GatewayOptions, AuthorizeIsNeverOrBrowser) {
  Result<GatewayOptions> browser = optionsFor({"-authorize", "browser"});
  ASSERT_TRUE(browser.ok());
  EXPECT_TRUE(browser.value().browserAuthorization);
  // Flags are accepted both as two arguments and joined with "=", and the tests use both forms.
  Result<GatewayOptions> bad = optionsFor({"-authorize=always"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-authorize must be never or browser, not \"always\"");
}

TEST(GatewayOptions, StreamsArePerRequestUnlessPerConnectionIsAsked) {
  Result<GatewayOptions> byDefault = optionsFor({});
  ASSERT_TRUE(byDefault.ok());
  EXPECT_TRUE(byDefault.value().streamPerRequest);
  Result<GatewayOptions> connection = optionsFor({"-streams", "connection"});
  ASSERT_TRUE(connection.ok());
  EXPECT_FALSE(connection.value().streamPerRequest);
  // The value is compared with its case, so "Request" is refused although "request" is the
  // default.
  Result<GatewayOptions> bad = optionsFor({"-streams=Request"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-streams must be request or connection, not \"Request\"");
}

TEST(GatewayOptions, TheDomainIsADnsNameKeptInLowerCase) {
  Result<GatewayOptions> options = optionsFor({"-domain", "Tunnel.Test."});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().domain, "tunnel.test");
  Result<GatewayOptions> bad = optionsFor({"-domain", "*.tunnel.test"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-domain must be a DNS name such as tunnel.example, not \"*.tunnel.test\"");
}

TEST(GatewayOptions, LimitsAreNumbersOrSharesOfTheDescriptorLimit) {
  const ParsedFlags defaults = gatewayFlags().parse({});
  struct Case {
    size_t descriptors;
    size_t maxPublic, maxHandshakes, maxTunnels;
  };
  // The shares are 3/8 of the descriptors for public connections, 1/16 for handshakes and 1/8 for
  // tunnels, rounded down: 200 gives 75, 12 and 25. For 20 they would be 7, 1 and 2, so the floors
  // 8, 8 and 4 apply. For 1048576 all three exceed the ceilings 512, 256 and 1024.
  const Case cases[] = {
      {1024, 384, 64, 128},
      {200, 75, 12, 25},
      {20, 8, 8, 4},                 // floors
      {1048576, 512, 256, 1024},     // ceilings
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    Result<GatewayOptions> options = optionsFrom(defaults, c.descriptors);
    ASSERT_TRUE(options.ok());
    EXPECT_EQ(options.value().maxPublic, c.maxPublic);
    EXPECT_EQ(options.value().maxHandshakes, c.maxHandshakes);
    EXPECT_EQ(options.value().maxTunnels, c.maxTunnels);
    // These three limits are fixed numbers and stay the same for every descriptor count.
    EXPECT_EQ(options.value().maxPublicPerAddress, 64u);
    EXPECT_EQ(options.value().maxWaitingStreams, 32u);
    EXPECT_EQ(options.value().maxQueuedOpens, 256u);
  }
  // A number given on the command line replaces the computed share: 10 here, where 1024
  // descriptors would have given 384.
  Result<GatewayOptions> given = optionsFor({"-max-public", "10", "-max-queued-opens", "5"});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given.value().maxPublic, 10u);
  EXPECT_EQ(given.value().maxQueuedOpens, 5u);

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  // Only the limits that are computed from the descriptors accept auto, and the error text
  // mentions it only for them. 99999999 is a number but too large, and it gets the same message as
  // something that is not a number.
  const Bad bad[] = {
      {{"-max-public", "0"}, "-max-public must be a positive number or auto, not \"0\""},
      {{"-max-tunnels", "-1"}, "-max-tunnels must be a positive number or auto, not \"-1\""},
      {{"-max-public-per-address", "auto"},
       "-max-public-per-address must be a positive number, not \"auto\""},
      {{"-max-waiting-streams", "99999999"},
       "-max-waiting-streams must be a positive number, not \"99999999\""},
      {{"-max-handshakes", ""}, "-max-handshakes must be a positive number or auto, not \"\""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args.front());
    Result<GatewayOptions> refused = optionsFor(b.args);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, b.error);
  }
}

TEST(GatewayOptions, TokensComeFromTheListAndTheFile) {
  const std::string path = testing::TempDir() + "devgw_tokens.txt";
  {
    std::ofstream file(path, std::ios::binary);
    // The file mixes a Windows line end, an empty line, blanks around a token and a last line
    // without a line end. Binary mode writes these bytes exactly as given on every platform.
    file << "from-file\r\n\n  spaced  \nlast";
  }
  Result<GatewayOptions> options = optionsFor({"-tokens", "a, b,,c", "-tokens-file", path});
  // The options are already read, so the file can go. Removing it before the first ASSERT cleans
  // up even on failure, and the missing-file check below needs the path to be gone.
  std::remove(path.c_str());
  ASSERT_TRUE(options.ok());
  // Tokens from the list come first, then those from the file, each in their own order. Blanks are
  // trimmed and empty entries dropped, so "a, b,,c" gives three tokens.
  EXPECT_EQ(options.value().tokens,
            (std::vector<std::string>{"a", "b", "c", "from-file", "spaced", "last"}));

  Result<GatewayOptions> missing = optionsFor({"-tokens-file", path});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "cannot read the tokens file " + path);
}

}  // namespace
