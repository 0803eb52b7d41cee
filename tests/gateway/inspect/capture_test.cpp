/*
 * Drives Capture the way an exchange would: begin() opens an entry for a tunnel, the entry's tap
 * takes copies of the request and answer bytes, and finish() closes it. The tests then look at
 * what is left through find() and newestFirst(). Three limits are set small in turn: body bytes
 * per message, entries per tunnel, and memory for all tunnels together.
 */
#include "inspect/capture.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

// The default headSize of 40 matches the 40 'h' bytes that the memory test sends as its request
// head, so what follows them counts as body.
RequestOpening opening(std::string tunnel, std::string owner = "token:a", size_t headSize = 40) {
  return RequestOpening{std::move(tunnel), std::move(owner), "GET", "/", "198.18.0.5", false,
                        headSize, std::nullopt};
}

std::vector<std::string> idsOf(const Capture& capture) {
  std::vector<std::string> ids;
  for (const auto& entry : capture.newestFirst([](const std::string&) { return true; }))
    ids.push_back(entry->id);
  return ids;
}

TEST(Capture, EachTunnelKeepsItsLastRequests) {
  // Three entries per tunnel: of alpha's five, numbers 2, 3 and 4 stay. Bravo's entry has its own
  // allowance and pushes none of them out.
  Capture capture(CaptureLimits{1024, 3, 64 * 1024 * 1024});
  std::vector<std::string> alpha;
  for (int i = 0; i < 5; ++i) alpha.push_back(capture.begin(opening("alpha"))->id);
  const std::string bravo = capture.begin(opening("bravo"))->id;
  EXPECT_EQ(idsOf(capture), (std::vector<std::string>{bravo, alpha[4], alpha[3], alpha[2]}));
  EXPECT_EQ(capture.find(alpha[0]), nullptr);
  EXPECT_NE(capture.find(alpha[2]), nullptr);
}

TEST(Capture, TheGatewaysMemoryBoundDropsTheOldestOfAnyTunnel) {
  const size_t body = 10000;
  // The bound is 100000 bytes, and each entry keeps up to 10000 body bytes each way, so five
  // entries' bodies alone would fill it. The per-tunnel limit of 100 is out of reach for 12
  // entries, which leaves memory as the reason for dropping.
  Capture capture(CaptureLimits{body, 100, 5 * (2 * body)});
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    std::shared_ptr<CapturedRequest> entry =
        capture.begin(opening(i % 2 ? "alpha" : "bravo"));
    entry->tap->copyRequest(std::string(40, 'h') + std::string(body * 3, 'b'));  // cut at bound
    entry->tap->copyAnswer("HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" +
                           std::string(body * 3, 'a'));
    capture.finish(entry, 200, true);
    ids.push_back(entry->id);
    // Checked after every entry, so a passing overshoot fails too, not just a wrong final state.
    EXPECT_LE(capture.memoryUsed(), 5 * (2 * body));
  }
  const std::vector<std::string> kept = idsOf(capture);
  ASSERT_GE(kept.size(), 2u);
  ASSERT_LT(kept.size(), 6u);
  // The newest ones, in order, whichever tunnel they belong to.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], ids[ids.size() - 1 - i]);
}

TEST(Capture, BodiesAreKeptUpToTheirBoundAndTheRestCounted) {
  struct Case {
    size_t body;
    bool cut;
  };
  // Sizes just under, at and just over the bound of 100: a body of exactly 100 bytes is not cut.
  const Case cases[] = {{0, false}, {99, false}, {100, false}, {101, true}, {100000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Capture capture(CaptureLimits{100, 10, 1 << 20});
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(c.body) +
                             "\r\n\r\n";
    std::shared_ptr<CapturedRequest> entry = capture.begin(opening("alpha", "", head.size()));
    const std::string body(c.body, 'q');
    // As an exchange passes them: the head, then the body in pieces.
    entry->tap->copyRequest(head);
    // Pieces of 7 do not divide 100: the piece that starts at 98 straddles the bound, and just its
    // first 2 bytes may be kept.
    for (size_t at = 0; at < body.size(); at += 7) entry->tap->copyRequest(body.substr(at, 7));
    const std::string answerHead = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(c.body) + "\r\n\r\n";
    // The answer's head and body arrive in one call, and begin() was told the size of the
    // request's head alone, so the end of this head has to be found in the bytes.
    entry->tap->copyAnswer(answerHead + body);
    capture.finish(entry, 200, true);
    EXPECT_EQ(entry->tap->request, head + body.substr(0, 100));
    EXPECT_EQ(entry->tap->answer, answerHead + body.substr(0, 100));
    EXPECT_EQ(entry->tap->requestSeen, head.size() + c.body);
    EXPECT_EQ(entry->tap->answerSeen, answerHead.size() + c.body);
    EXPECT_EQ(entry->tap->requestSeen > entry->tap->request.size(), c.cut);
  }
}

TEST(Capture, ANameTakenByAnotherOwnerStartsWithNoHistory) {
  Capture capture(CaptureLimits{100, 10, 1 << 20});
  // Same tunnel name, different owner: the second begin() must remove the first owner's entry, or
  // its requests would show up in the new owner's history.
  const std::string first = capture.begin(opening("alpha", "token:a"))->id;
  const std::string second = capture.begin(opening("alpha", "token:b"))->id;
  EXPECT_EQ(idsOf(capture), std::vector<std::string>{second});
  EXPECT_EQ(capture.find(first), nullptr);
}

TEST(Capture, ChangesAreReportedAsEntriesBeginAndEnd) {
  Capture capture(CaptureLimits{100, 10, 1 << 20});
  std::vector<std::string> states;
  capture.changed = [&](const CapturedRequest& entry) {
    states.push_back(entry.id + (entry.state == CaptureState::kOpen ? " open" : " ended"));
  };
  std::shared_ptr<CapturedRequest> entry = capture.begin(opening("alpha"));
  // Finishing with false marks the entry kCut, and the callback already sees the new state when it
  // runs.
  capture.finish(entry, 0, false);
  EXPECT_EQ(states, (std::vector<std::string>{entry->id + " open", entry->id + " ended"}));
  EXPECT_EQ(entry->state, CaptureState::kCut);
}

}  // namespace
}  // namespace gateway
