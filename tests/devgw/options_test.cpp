// The gateway's command line as options.
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

Result<GatewayOptions> optionsFor(std::vector<std::string> args) {
  const ParsedFlags parsed = gatewayFlags().parse(args);
  EXPECT_EQ(parsed.outcome, ParsedFlags::Outcome::kParsed) << parsed.message;
  return optionsFrom(parsed);
}

TEST(GatewayOptions, DefaultsAreTheLocalDevelopmentAddresses) {
  Result<GatewayOptions> options = optionsFor({});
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
  Result<GatewayOptions> bad = optionsFor({"-authorize=always"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-authorize must be never or browser, not \"always\"");
}

TEST(GatewayOptions, TheDomainIsADnsNameKeptInLowerCase) {
  Result<GatewayOptions> options = optionsFor({"-domain", "Tunnel.Test."});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().domain, "tunnel.test");
  Result<GatewayOptions> bad = optionsFor({"-domain", "*.tunnel.test"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-domain must be a DNS name such as tunnel.example, not \"*.tunnel.test\"");
}

TEST(GatewayOptions, TokensComeFromTheListAndTheFile) {
  const std::string path = testing::TempDir() + "devgw_tokens.txt";
  {
    std::ofstream file(path, std::ios::binary);
    file << "from-file\r\n\n  spaced  \nlast";
  }
  Result<GatewayOptions> options = optionsFor({"-tokens", "a, b,,c", "-tokens-file", path});
  std::remove(path.c_str());
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().tokens,
            (std::vector<std::string>{"a", "b", "c", "from-file", "spaced", "last"}));

  Result<GatewayOptions> missing = optionsFor({"-tokens-file", path});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "cannot read the tokens file " + path);
}

}  // namespace
