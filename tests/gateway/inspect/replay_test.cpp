/*
 * Covers the two steps of a replay: capturedRequest() rebuilds an editable request from a stored
 * entry, and composeReplay() writes it out as HTTP/1.1 bytes. The second step trusts none of the
 * message framing it is given. It drops the headers that describe length, transfer and connection,
 * sets its own, and refuses any method, target or header that would break out of its place in the
 * message.
 */
#include "inspect/replay.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(ComposeReplay, FramingIsComposedAnew) {
  // Content-Length 999 contradicts the 5-byte body, and the lower-case transfer-encoding shows
  // that names are matched in any case. Of the six headers Host and X-Sig remain, in their order,
  // and the tab inside X-Sig's value is allowed.
  ReplayRequest request{"POST",
                        "/hook?x=1",
                        {{"Host", "alpha.localhost"},
                         {"Content-Length", "999"},
                         {"transfer-encoding", "chunked"},
                         {"Connection", "keep-alive"},
                         {"Expect", "100-continue"},
                         {"X-Sig", "a b\tc"}},
                        "body!"};
  Result<std::string> bytes = composeReplay(request);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text;
  EXPECT_EQ(bytes.value(),
            "POST /hook?x=1 HTTP/1.1\r\nHost: alpha.localhost\r\nX-Sig: a b\tc\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\nbody!");
  // With no body, a GET gets no Content-Length at all rather than a zero.
  Result<std::string> get = composeReplay(ReplayRequest{"GET", "/", {{"Host", "h"}}, ""});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get.value(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
}

TEST(ComposeReplay, AnEditCannotSmuggleASecondRequest) {
  struct Case {
    ReplayRequest request;
    std::string error;
  };
  // A line break let through in any field would end the request early and make the rest read as a
  // new one, as in the first case, whose method holds a complete request. A plain space in the
  // target is refused too, since it would shift the parts of the request line.
  const Case cases[] = {
      {{"GET /x HTTP/1.1\r\n\r\nGET", "/", {}, ""}, "the method is no HTTP token"},
      {{"", "/", {}, ""}, "the method is no HTTP token"},
      {{"G\xC3\xA9T", "/", {}, ""}, "the method is no HTTP token"},
      {{"GET", "/ HTTP/1.1\r\nX: y", {}, ""}, "the path is empty or holds spaces or controls"},
      {{"GET", "/a b", {}, ""}, "the path is empty or holds spaces or controls"},
      {{"GET", "", {}, ""}, "the path is empty or holds spaces or controls"},
      {{"GET", "/", {{"X\r\nEvil", "1"}}, ""}, "a header's name is no HTTP token"},
      {{"GET", "/", {{"X: y", "1"}}, ""}, "a header's name is no HTTP token"},
      {{"GET", "/", {{"", "1"}}, ""}, "a header's name is no HTTP token"},
      {{"GET", "/", {{"X", "1\r\n\r\nGET /two HTTP/1.1"}}, ""},
       "a header's value holds a control character"},
      {{"GET", "/", {{"X", std::string("a\0b", 3)}}, ""},
       "a header's value holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.target);
    Result<std::string> bytes = composeReplay(c.request);
    // bytes.value() is evaluated when the assertion fails, which is exactly when there is a value
    // to print.
    ASSERT_FALSE(bytes.ok()) << bytes.value();
    EXPECT_EQ(bytes.error().text, c.error);
  }
}

TEST(CapturedRequest, IsReplayedAsItWasUnlessItsBodyWasCut) {
  Capture capture(CaptureLimits{100, 10, 1 << 20});
  const std::string head = "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::shared_ptr<CapturedRequest> whole = capture.begin(
      RequestOpening{"a", "", "POST", "/p", "198.18.0.5", false, head.size(), std::nullopt});
  // Chunks of 3 and 2 bytes and the closing 0 chunk. The replayed body is "abcde" without the
  // framing, so the composed request carries Content-Length: 5 in place of Transfer-Encoding.
  whole->tap->copyRequest(head + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  Result<ReplayRequest> again = capturedRequest(*whole);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.value().body, "abcde");
  EXPECT_EQ(composeReplay(again.value()).value(),
            "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde");

  std::shared_ptr<CapturedRequest> cut = capture.begin(
      RequestOpening{"a", "", "POST", "/p", "198.18.0.5", false, 30, std::nullopt});
  // 500 body bytes against a bound of 100: the rest was not stored, so the request cannot be
  // repeated as it was, and an error is returned instead of a shortened one.
  cut->tap->copyRequest("POST /p HTTP/1.1\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'z'));
  EXPECT_FALSE(capturedRequest(*cut).ok());
}

}  // namespace
}  // namespace gateway
