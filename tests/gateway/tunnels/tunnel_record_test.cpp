#include "tunnels/tunnel_record.h"

#include <gtest/gtest.h>

#include <string>

namespace gateway {
namespace {

const std::string kDigest(64, 'a');
const std::string kSession(32, 'b'), kForm(32, 'c');
const std::string kRegistered = "session -\nform-token -\nwait-ms 0\n";  // the lines after source

TEST(TunnelRecord, IsTextOfAVersionLineAndOneLinePerField) {
  EXPECT_EQ(encodeTunnelRecord({"demo", kDigest, "127.0.0.1:4242", "127.0.0.1"}),
            "tunnel-record 1\nsubdomain demo\ntoken-digest " + kDigest +
                "\npeer 127.0.0.1:4242\nsource 127.0.0.1\nsession -\nform-token -\nwait-ms 0\n");
  EXPECT_EQ(encodeTunnelRecord({"demo", "", "[::1]:5", "::/64", kSession, kForm,
                                std::chrono::milliseconds(90500)}),
            "tunnel-record 1\nsubdomain demo\ntoken-digest -\npeer [::1]:5\nsource ::/64\nsession " +
                kSession + "\nform-token " + kForm + "\nwait-ms 90500\n");
}

TEST(TunnelRecord, WhatItEncodesParsesBackTheSame) {
  const TunnelRecord cases[] = {
      {"demo", kDigest, "127.0.0.1:4242", "127.0.0.1"},
      {"a-b-9", "", "[2001:db8::1]:60000", "2001:db8::/64"},
      {std::string(63, 'x'), tokenDigest("secret"), "10.0.0.1:1", "10.0.0.1"},
      {"waits", "", "[::1]:5", "::/64", kSession, kForm, std::chrono::milliseconds(86400000)},
  };
  for (const TunnelRecord& record : cases) {
    SCOPED_TRACE(record.subdomain);
    Result<TunnelRecord> back = parseTunnelRecord(encodeTunnelRecord(record));
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back.value().subdomain, record.subdomain);
    EXPECT_EQ(back.value().tokenDigest, record.tokenDigest);
    EXPECT_EQ(back.value().peer, record.peer);
    EXPECT_EQ(back.value().source, record.source);
    EXPECT_EQ(back.value().sessionId, record.sessionId);
    EXPECT_EQ(back.value().formToken, record.formToken);
    EXPECT_EQ(back.value().waitLeft, record.waitLeft);
  }
}

TEST(TunnelRecord, TheTokenDigestNamesTheTokenWithoutGivingItAway) {
  const std::string digest = tokenDigest("s3cret-token");
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find("s3cret"), std::string::npos);
  EXPECT_EQ(digest, tokenDigest("s3cret-token"));
  EXPECT_NE(digest, tokenDigest("s3cret-token2"));
  EXPECT_EQ(tokenDigest(""), "");
}

TEST(TunnelRecord, RefusesAGarbledRecordNamingWhatIsWrong) {
  const std::string good = "tunnel-record 1\nsubdomain demo\ntoken-digest -\npeer 127.0.0.1:1\n"
                           "source 127.0.0.1\n" + kRegistered;
  const std::string upToSource = good.substr(0, good.size() - kRegistered.size());
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "tunnel record: no version line"},
      {"tunnel-record 2\n" + good.substr(16), "tunnel record: unknown version"},
      {"record 1\n" + good.substr(16), "tunnel record: no version line"},
      {good.substr(0, good.size() - 1), "tunnel record: truncated before wait-ms"},
      {upToSource, "tunnel record: truncated before session"},
      {upToSource + "session " + kSession + "\nform-token -\nwait-ms 0\n",
       "tunnel record: the session is not one"},
      {upToSource + "session -\nform-token " + kForm + "\nwait-ms 0\n",
       "tunnel record: the session is not one"},
      {upToSource + "session " + std::string(32, 'B') + "\nform-token " + kForm + "\nwait-ms 0\n",
       "tunnel record: the session is not one"},
      {upToSource + "session " + kSession + "\nform-token " + kForm.substr(1) + "\nwait-ms 0\n",
       "tunnel record: the session is not one"},
      {upToSource + "session -\nform-token -\nwait-ms -1\n",
       "tunnel record: the wait is not a number of milliseconds"},
      {upToSource + "session -\nform-token -\nwait-ms 123456789\n",
       "tunnel record: the wait is not a number of milliseconds"},
      {upToSource + "session -\nform-token -\nwait-ms \n",
       "tunnel record: the wait is not a number of milliseconds"},
      {upToSource + "session -\nform-token -\nwait-ms 06\n",  // another text for 6
       "tunnel record: the wait is not a number of milliseconds"},
      {good + "extra 1\n", "tunnel record: lines after its last field"},
      {"tunnel-record 1\npeer 127.0.0.1:1\nsubdomain demo\ntoken-digest -\nsource 1.2.3.4\n" +
           kRegistered,
       "tunnel record: expected subdomain"},
      {"tunnel-record 1\nsubdomain Demo\ntoken-digest -\npeer 1.2.3.4:1\nsource 1.2.3.4\n",
       "tunnel record: the subdomain is not a lower-case DNS label"},
      {"tunnel-record 1\nsubdomain -demo\ntoken-digest -\npeer 1.2.3.4:1\nsource 1.2.3.4\n",
       "tunnel record: the subdomain is not a lower-case DNS label"},
      {"tunnel-record 1\nsubdomain demo\ntoken-digest abc\npeer 1.2.3.4:1\nsource 1.2.3.4\n",
       "tunnel record: the token digest is not one"},
      {"tunnel-record 1\nsubdomain demo\ntoken-digest " + std::string(64, 'A') +
           "\npeer 1.2.3.4:1\nsource 1.2.3.4\n",
       "tunnel record: the token digest is not one"},
      {"tunnel-record 1\nsubdomain demo\ntoken-digest -\npeer 1.2.3.4 :1\nsource 1.2.3.4\n",
       "tunnel record: the peer is not an address"},
      {"tunnel-record 1\nsubdomain demo\ntoken-digest -\npeer \x1b[31m\nsource 1.2.3.4\n",
       "tunnel record: the peer is not an address"},
      {"tunnel-record 1\nsubdomain demo\ntoken-digest -\npeer 1.2.3.4:1\nsource \n",
       "tunnel record: the source is not an address"},
      {"tunnel-record 1\nsubdomain demo\ntoken-digest -\npeer 1.2.3.4:1\nsource " +
           std::string(65, '1') + "\n",
       "tunnel record: the source is not an address"},
      {good + std::string(600, '\n'), "tunnel record: too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TunnelRecord> parsed = parseTunnelRecord(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

TEST(TunnelRecord, EveryShorterPrefixIsRefused) {
  const std::string text = encodeTunnelRecord({"demo", kDigest, "127.0.0.1:4242", "127.0.0.1"});
  for (size_t size = 0; size < text.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(parseTunnelRecord(text.substr(0, size)).ok());
  }
}

}  // namespace
}  // namespace gateway
