/*
 * Checks who may use the inspector and how often: sessions and their cookies, the check on
 * state-changing requests, the owner names derived from tokens and sessions, and the limit on
 * login attempts. Sessions and login windows are handed the current time as an argument, so the
 * tests move hours ahead without sleeping. Both tables are bounded and give up an old entry to
 * make room for a new one.
 */
#include "inspect/sessions.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

TEST(InspectSessions, ASessionLastsItsLifeAndNoLonger) {
  InspectSessions sessions(10, std::chrono::hours(12));
  const Clock::time_point start = Clock::now();
  std::shared_ptr<InspectSession> session = sessions.create(start);
  EXPECT_GE(session->id.size(), 32u);
  EXPECT_EQ(session->owners, std::set<std::string>{browserOwner(session->id)});
  EXPECT_EQ(sessions.find(session->id, start + std::chrono::hours(11)), session);
  // The end is exclusive: at 11 hours the session is found, at exactly 12 it is not.
  EXPECT_EQ(sessions.find(session->id, start + std::chrono::hours(12)), nullptr);
  // Asking with an earlier time does not bring it back, because the failed lookup has already
  // removed it.
  EXPECT_EQ(sessions.find(session->id, start), nullptr);  // gone once it expired
  EXPECT_EQ(sessions.find("", start), nullptr);
  EXPECT_EQ(sessions.find(session->id.substr(1), start), nullptr);
}

TEST(InspectSessions, TheOldestMakesRoom) {
  InspectSessions sessions(3, std::chrono::hours(1));
  const Clock::time_point now = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(sessions.create(now)->id);
  // With room for three, ids 2, 3 and 4 are left after five creations. Ending 3 takes one out of
  // the middle, and the 20 that follow must push out the others while the count stays at three.
  sessions.end(ids[3]);
  for (int i = 0; i < 20; ++i) sessions.create(now);  // ended ids do not pile up
  EXPECT_EQ(sessions.count(), 3u);
  EXPECT_EQ(sessions.find(ids[0], now), nullptr);
  EXPECT_EQ(sessions.find(ids[4], now), nullptr);
}

TEST(InspectSessions, IdsAndCsrfTokensDiffer) {
  InspectSessions sessions(100, std::chrono::hours(1));
  // One set takes both kinds of value, so a CSRF token equal to any session id would fail as well.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<InspectSession> s = sessions.create(Clock::now());
    EXPECT_TRUE(seen.insert(s->id).second);
    EXPECT_TRUE(seen.insert(s->csrf).second);
  }
}

TEST(StateChange, NeedsTheSessionsTokenAndJson) {
  struct Case {
    std::string_view session, header, type;
    bool allowed;
  };
  // The header must equal the session's token in full, and the media type must be exactly
  // application/json, in any case and with parameters allowed. "application/jsonp" shows that a
  // matching prefix is not enough. Two empty tokens are equal but still refused.
  const Case cases[] = {
      {"abc", "abc", "application/json", true},
      {"abc", "abc", "application/json; charset=utf-8", true},
      {"abc", "abc", "Application/JSON", true},
      {"abc", "", "application/json", false},          // no header: a form of another site
      {"abc", "abd", "application/json", false},
      {"abc", "abcd", "application/json", false},
      {"abc", "abc", "text/plain", false},             // what a cross-site form can send
      {"abc", "abc", "application/x-www-form-urlencoded", false},
      {"abc", "abc", "", false},
      {"abc", "abc", "application/jsonp", false},
      {"", "", "application/json", false},             // no session token: nothing matches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " / " + std::string(c.type));
    EXPECT_EQ(stateChangeAllowed(c.session, c.header, c.type), c.allowed);
  }
}

TEST(SessionCookie, IsHttpOnlyStrictAndSecureOverHttps) {
  InspectSessions sessions(10, std::chrono::hours(12));
  std::shared_ptr<InspectSession> s = sessions.create(Clock::now());
  // Max-Age follows from the life of the sessions: 12 hours are 43200 seconds. The last argument
  // decides whether Secure is added.
  EXPECT_EQ(sessionCookieField(sessions, *s, false),
            "Set-Cookie: inspect_session=" + s->id +
                "; Path=/developer-tunnels/; HttpOnly; SameSite=Strict; Max-Age=43200\r\n");
  EXPECT_EQ(sessionCookieField(sessions, *s, true),
            "Set-Cookie: inspect_session=" + s->id +
                "; Path=/developer-tunnels/; HttpOnly; SameSite=Strict; Max-Age=43200; "
                "Secure\r\n");
}

TEST(Owners, ATokensOwnerIsItsDigestNeverTheToken) {
  // The digest is SHA-256 in hex, here the well-known value for "abc".
  EXPECT_EQ(tokenOwner("abc"),
            "token:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(tokenOwner("abc"), tokenOwner("abd"));
  EXPECT_EQ(browserOwner("s1"), "browser:s1");
}

TEST(LoginRate, EachSourceGetsItsAttemptsPerWindow) {
  LoginRate rate(3, std::chrono::minutes(1), 100);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.admit("198.18.0.1", start));
  EXPECT_FALSE(rate.admit("198.18.0.1", start));
  EXPECT_FALSE(rate.admit("198.18.0.1", start + std::chrono::seconds(59)));
  EXPECT_TRUE(rate.admit("198.18.0.2", start));  // another source has its own
  // The window opened at the first attempt and is over after exactly 60 seconds; the refused try
  // at 59 seconds did not extend it.
  EXPECT_TRUE(rate.admit("198.18.0.1", start + std::chrono::seconds(60)));
}

TEST(LoginRate, AFloodOfSourcesIsBoundedAndForgetsTheStalest) {
  // One attempt per minute and room for four sources.
  LoginRate rate(1, std::chrono::minutes(1), 4);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(rate.admit("198.18.0.1", start));
  for (int i = 2; i < 1000; ++i)
    EXPECT_TRUE(rate.admit("198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                           start + std::chrono::milliseconds(i)));
  // Past the table's size the first source was forgotten: bounded memory, at the cost of a
  // fresh window for a source pushed out by a flood.
  EXPECT_TRUE(rate.admit("198.18.0.1", start + std::chrono::seconds(1)));
  // Having been let in again, the source is back in the table with its single attempt used.
  EXPECT_FALSE(rate.admit("198.18.0.1", start + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace gateway
