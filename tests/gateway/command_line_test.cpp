// The gateway's command line as settings.
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace gateway;

namespace {

// Turns a command line into settings the way the tests below need it: the flags are parsed first,
// then settingsFrom checks their values. A parse failure is recorded by EXPECT_EQ but does not
// stop the helper, so the refusals the tests look for are those settingsFrom returns. The
// descriptor limit is fixed at 1024, so limits left at their defaults are the ones that number
// yields, such as 384 for maxPublic.
Result<Settings> optionsFor(std::vector<std::string> args) {
  const ParsedFlags parsed = gatewayFlags().parse(args);
  EXPECT_EQ(parsed.outcome, ParsedFlags::Outcome::kParsed) << parsed.message;
  return settingsFrom(parsed, 1024);
}

TEST(GatewaySettings, DefaultsAreTheLocalDevelopmentAddresses) {
  Result<Settings> options = optionsFor({});
  // ASSERT leaves the test when the settings were refused, so value() is not read from a result
  // that holds an error. The tests below guard error() the same way with ASSERT_FALSE.
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().controlAddress, "127.0.0.1:8081");
  EXPECT_EQ(options.value().publicAddress, "127.0.0.1:8080");
  EXPECT_EQ(options.value().webAddress, "127.0.0.1:3000");
  EXPECT_EQ(options.value().domain, "localhost");
  EXPECT_FALSE(options.value().browserAuthorization);
  EXPECT_TRUE(options.value().tokens.empty());
}

// Browser and token authorization are two separate settings fed by one flag, so each accepted word
// is checked to turn its own on and leave the other off.
TEST(GatewaySettings, AuthorizeIsNeverBrowserOrToken) {
  Result<Settings> browser = optionsFor({"-authorize", "browser"});
  ASSERT_TRUE(browser.ok());
  EXPECT_TRUE(browser.value().browserAuthorization);
  EXPECT_FALSE(browser.value().tokenRequired);
  Result<Settings> token = optionsFor({"-authorize", "token"});
  ASSERT_TRUE(token.ok());
  EXPECT_FALSE(token.value().browserAuthorization);
  EXPECT_TRUE(token.value().tokenRequired);
  // The value is joined with an equals sign here and given as its own argument above; both forms
  // reach the same check. The message quotes the refused word as it was typed.
  Result<Settings> bad = optionsFor({"-authorize=always"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-authorize must be never, browser or token, not \"always\"");
}

TEST(GatewaySettings, StreamsArePerRequestUnlessPerConnectionIsAsked) {
  Result<Settings> byDefault = optionsFor({});
  ASSERT_TRUE(byDefault.ok());
  EXPECT_TRUE(byDefault.value().streamPerRequest);
  Result<Settings> connection = optionsFor({"-streams", "connection"});
  ASSERT_TRUE(connection.ok());
  EXPECT_FALSE(connection.value().streamPerRequest);
  // The words are matched by case: "Request" is refused although "request" is one of the two
  // accepted values.
  Result<Settings> bad = optionsFor({"-streams=Request"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-streams must be request or connection, not \"Request\"");
}

TEST(GatewaySettings, ForwardedHeadersAreOnUnlessTurnedOff) {
  Result<Settings> byDefault = optionsFor({});
  ASSERT_TRUE(byDefault.ok());
  EXPECT_TRUE(byDefault.value().forwardedHeaders);
  Result<Settings> off = optionsFor({"-forwarded-headers", "off"});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off.value().forwardedHeaders);
  // Only the words on and off are taken. Other ways of saying no are an error and do not fall back
  // to the default, which would leave the headers on against the user's wish.
  Result<Settings> bad = optionsFor({"-forwarded-headers=no"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-forwarded-headers must be on or off, not \"no\"");
}

TEST(GatewaySettings, Http2IsOnUnlessTurnedOff) {
  Result<Settings> byDefault = optionsFor({});
  ASSERT_TRUE(byDefault.ok());
  EXPECT_TRUE(byDefault.value().http2);
  Result<Settings> off = optionsFor({"-http2", "off"});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off.value().http2);
  Result<Settings> bad = optionsFor({"-http2=yes"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-http2 must be on or off, not \"yes\"");
}

TEST(GatewaySettings, PublicTlsTakesOnePairOrAFolder) {
  Result<Settings> none = optionsFor({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().publicTlsAddress, "");
  Result<Settings> pair =
      optionsFor({"-public-tls", "0.0.0.0:443", "-tls-cert", "c.pem", "-tls-key", "k.pem"});
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair.value().publicTlsAddress, "0.0.0.0:443");
  EXPECT_EQ(pair.value().tlsCert, "c.pem");
  EXPECT_EQ(pair.value().tlsKey, "k.pem");
  Result<Settings> folder = optionsFor({"-public-tls", ":443", "-tls-dir", "/etc/certs"});
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.value().tlsDir, "/etc/certs");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The refusals cover each way the flags can disagree: no certificate source, half a pair, both
  // sources at once, and a source without an address to serve. In the third case a key alone
  // beside the folder already counts as both, so the clash is reported and not the missing
  // certificate.
  const Case cases[] = {
      {{"-public-tls", ":443"}, "-public-tls needs -tls-cert and -tls-key, or -tls-dir"},
      {{"-public-tls", ":443", "-tls-cert", "c.pem"},
       "-public-tls needs -tls-cert and -tls-key, or -tls-dir"},
      {{"-public-tls", ":443", "-tls-key", "k.pem", "-tls-dir", "d"},
       "-public-tls takes -tls-cert and -tls-key, or -tls-dir, not both"},
      {{"-tls-dir", "d"}, "-tls-cert, -tls-key and -tls-dir need -public-tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Settings> bad = optionsFor(c.args);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, c.error);
  }
}

// The name is normalized before it is kept: "Tunnel.Test." loses its final dot and its capitals
// and becomes "tunnel.test". A wildcard is refused, and the message shows it unchanged.
TEST(GatewaySettings, TheDomainIsADnsNameKeptInLowerCase) {
  Result<Settings> options = optionsFor({"-domain", "Tunnel.Test."});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().domain, "tunnel.test");
  Result<Settings> bad = optionsFor({"-domain", "*.tunnel.test"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "-domain must be a DNS name such as tunnel.example, not \"*.tunnel.test\"");
}

TEST(GatewaySettings, LimitsAreNumbersOrSharesOfTheDescriptorLimit) {
  // Parsed once without flags and handed to settingsFrom directly, because optionsFor would fix
  // the descriptor limit that this table varies.
  const ParsedFlags defaults = gatewayFlags().parse({});
  struct Case {
    size_t descriptors;
    size_t maxPublic, maxHandshakes, maxTunnels;
  };
  // The columns are the descriptor limit, then maxPublic, maxHandshakes and maxTunnels. The first
  // two rows fit shares of three eighths, one sixteenth and one eighth, rounded down: 200 gives
  // 75, 12 and 25. For 20 the shares would be 7, 1 and 2, so the floors of 8, 8 and 4 apply; in
  // the last row the ceilings do.
  const Case cases[] = {
      {1024, 384, 64, 128},
      {200, 75, 12, 25},
      {20, 8, 8, 4},                 // floors
      {1048576, 512, 256, 1024},     // ceilings
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    Result<Settings> options = settingsFrom(defaults, c.descriptors);
    ASSERT_TRUE(options.ok());
    EXPECT_EQ(options.value().maxPublic, c.maxPublic);
    EXPECT_EQ(options.value().maxHandshakes, c.maxHandshakes);
    EXPECT_EQ(options.value().maxTunnels, c.maxTunnels);
    // These four limits do not follow the descriptor limit: they are expected to be the same in
    // every row.
    EXPECT_EQ(options.value().maxPublicPerAddress, 64u);
    EXPECT_EQ(options.value().maxWaitingStreams, 32u);
    EXPECT_EQ(options.value().maxQueuedOpens, 256u);
    EXPECT_EQ(options.value().maxTunnelsPerAddress, 16u);
  }
  // A number given on the command line replaces the default, be it a share (maxPublic would be 384
  // here) or a fixed one (maxQueuedOpens would be 256).
  Result<Settings> given = optionsFor({"-max-public", "10", "-max-queued-opens", "5"});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given.value().maxPublic, 10u);
  EXPECT_EQ(given.value().maxQueuedOpens, 5u);

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  // The wording differs with the flag: "or auto" is offered only for the limits derived from the
  // descriptors, and the fixed ones refuse auto. Zero, a negative number, an empty value and a
  // number that is too large are answered like text that is no number.
  const Bad bad[] = {
      {{"-max-public", "0"}, "-max-public must be a positive number or auto, not \"0\""},
      {{"-max-tunnels", "-1"}, "-max-tunnels must be a positive number or auto, not \"-1\""},
      {{"-max-public-per-address", "auto"},
       "-max-public-per-address must be a positive number, not \"auto\""},
      {{"-max-waiting-streams", "99999999"},
       "-max-waiting-streams must be a positive number, not \"99999999\""},
      {{"-max-handshakes", ""}, "-max-handshakes must be a positive number or auto, not \"\""},
      {{"-max-tunnels-per-address", "auto"},
       "-max-tunnels-per-address must be a positive number, not \"auto\""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args.front());
    Result<Settings> refused = optionsFor(b.args);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, b.error);
  }
}

// The list's tokens come first and the file's follow in line order, as the comparison is of
// vectors. Spaces around a token, the carriage return and blank entries are dropped, so "a, b,,c"
// gives three tokens, and a last line without a line end still counts.
TEST(GatewaySettings, TokensComeFromTheListAndTheFile) {
  const std::string path = testing::TempDir() + "gateway_tokens.txt";
  {
    // Binary mode keeps the "\r\n" as written on every platform. The inner block closes the
    // stream, so the text is on disk before the settings read it.
    std::ofstream file(path, std::ios::binary);
    file << "from-file\r\n\n  spaced  \nlast";
  }
  Result<Settings> options = optionsFor({"-tokens", "a, b,,c", "-tokens-file", path});
  // Removed before the first assertion, so a failure leaves no file behind, and the same path then
  // serves as the missing file below.
  std::remove(path.c_str());
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().tokens,
            (std::vector<std::string>{"a", "b", "c", "from-file", "spaced", "last"}));

  Result<Settings> missing = optionsFor({"-tokens-file", path});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "cannot read the tokens file " + path);
}

TEST(GatewaySettings, WaitsAreDurationsWithTheirUnit) {
  Result<Settings> defaults = optionsFor({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().browserWait, std::chrono::minutes(10));
  EXPECT_EQ(defaults.value().nameGrace, std::chrono::seconds(60));
  // Zero is the one number here that needs no unit, and it is allowed for the grace but not for
  // the browser wait. A bare "10" is refused below, as its unit would be a guess.
  Result<Settings> given = optionsFor({"-browser-wait", "90s", "-name-grace", "0"});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given.value().browserWait, std::chrono::seconds(90));
  EXPECT_EQ(given.value().nameGrace, std::chrono::milliseconds(0));

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  const Bad bad[] = {
      {{"-browser-wait", "0"},
       "-browser-wait must be a duration such as 90s, 10m or 500ms (not 0), at most 24h, "
       "not \"0\""},
      {{"-browser-wait", "10"},
       "-browser-wait must be a duration such as 90s, 10m or 500ms (not 0), at most 24h, "
       "not \"10\""},
      {{"-name-grace", "2d"},
       "-name-grace must be a duration such as 90s, 10m or 500ms, at most 24h, not \"2d\""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args.back());
    Result<Settings> refused = optionsFor(b.args);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, b.error);
  }
}

TEST(GatewaySettings, ReservedNamesComeFromAFileWhoseTokensAreAccepted) {
  const std::string path = testing::TempDir() + "gateway_reserved_names.txt";
  // Each call replaces the whole file, and the stream closes on return, so the settings parsed
  // next see just this text.
  const auto write = [&](const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  };
  // A line holds a token and then the names reserved for it; what follows the # is ignored. Names
  // are kept in lower case, so "Alice-Docs" becomes "alice-docs", and each name maps to its token.
  write("secret-a alice Alice-Docs  # both Alice's\nsecret-b bob\n");
  Result<Settings> options = optionsFor({"-tokens", "secret-a,secret-b", "-reserved-names", path});
  ASSERT_TRUE(options.ok()) << options.error().text;
  EXPECT_EQ(options.value().reservedNames,
            (ReservedNames{
                {"alice", "secret-a"}, {"alice-docs", "secret-a"}, {"bob", "secret-b"}}));

  struct Bad {
    std::string text, error;
  };
  // The loop accepts secret-a alone, so carol's secret-c is unknown and the first file is refused
  // by name. The second fails on the underscore, with the line it stands on.
  const Bad bad[] = {
      {"secret-a alice\nsecret-c carol\n",
       "-reserved-names " + path + ": the token of \"carol\" is not in -tokens or -tokens-file"},
      {"secret-a al_ice\n", "-reserved-names " + path + ", line 1: \"al_ice\" is not a DNS label"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    write(b.text);
    Result<Settings> refused = optionsFor({"-tokens", "secret-a", "-reserved-names", path});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, b.error);
    // Every token in these files starts with "secret-", so one search covers them all. The message
    // includes the path, so the file's name must not contain that prefix.
    EXPECT_EQ(refused.error().text.find("secret-"), std::string::npos) << "a token in the message";
  }
  std::remove(path.c_str());
  Result<Settings> missing = optionsFor({"-reserved-names", path});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "cannot read the reserved names file " + path);
}

TEST(GatewaySettings, AnEtcdUserComesWithItsPasswordFile) {
  const std::string dir = testing::TempDir();
  const std::string secret = dir + "gateway_node_secret.txt", password = dir + "gateway_etcd.txt",
                    empty = dir + "gateway_etcd_empty.txt", bad = dir + "gateway_etcd_bad.txt";
  std::ofstream(secret, std::ios::binary) << "0123456789abcdef0123\n";
  // Only the first line is the password. The spaces and the carriage return around it are trimmed
  // and the space inside is kept, which gives "s3cret pass".
  std::ofstream(password, std::ios::binary) << "  s3cret pass \r\nsecond line\n";
  std::ofstream(empty, std::ios::binary) << "\n";
  // Neither byte can occur in UTF-8, so this file is readable and not empty but still refused.
  std::ofstream(bad, std::ios::binary) << "\xff\xfe\n";
  const std::vector<std::string> node = {"-cluster-etcd", "http://127.0.0.1:2379", "-node-name",
                                         "g1", "-node-address", "127.0.0.1:8082", "-node-listen",
                                         "127.0.0.1:8082", "-node-secret-file", secret};
  // Puts the flags of a complete cluster node in front of the case's own, so that a refusal comes
  // from the etcd flags under test.
  auto withNode = [&](std::vector<std::string> more) {
    more.insert(more.begin(), node.begin(), node.end());
    return more;
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    std::string user = "", password = "";
  };
  // A lone user or password flag gets a different answer with and without -cluster-etcd: in a
  // cluster its partner is asked for, otherwise the cluster flag is, as the last two cases show.
  const Case cases[] = {
      {withNode({}), "", "", ""},
      {withNode({"-etcd-user", "gw", "-etcd-password-file", password}), "", "gw", "s3cret pass"},
      {withNode({"-etcd-user", "gw"}), "-etcd-user and -etcd-password-file go together"},
      {withNode({"-etcd-password-file", password}),
       "-etcd-user and -etcd-password-file go together"},
      {withNode({"-etcd-user", "gw", "-etcd-password-file", dir + "none.txt"}),
       "cannot read the etcd password file " + dir + "none.txt"},
      {withNode({"-etcd-user", "gw", "-etcd-password-file", empty}),
       "the etcd password file " + empty + " holds no password"},
      {withNode({"-etcd-user", "gw", "-etcd-password-file", bad}),
       "the etcd user and password must be UTF-8 text"},
      {{"-etcd-user", "gw"}, "-etcd-user needs -cluster-etcd"},
      {{"-etcd-password-file", password}, "-etcd-password-file needs -cluster-etcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Settings> options = optionsFor(c.args);
    // One check serves both kinds of case: the settings must be accepted exactly when no error is
    // expected. An unexpected refusal prints its message.
    ASSERT_EQ(options.ok(), c.error.empty()) << (options.ok() ? "" : options.error().text);
    if (!options.ok()) {
      EXPECT_EQ(options.error().text, c.error);
      continue;
    }
    EXPECT_EQ(options.value().cluster.etcdUser, c.user);
    EXPECT_EQ(options.value().cluster.etcdPassword, c.password);
  }
  for (const std::string& path : {secret, password, empty, bad}) std::remove(path.c_str());
}

}  // namespace
