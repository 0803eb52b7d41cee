/*
 * Feeds raw HTTP messages through a Capture and reads back the JSON made from the entries. The
 * fixture's entry() records a finished exchange, entryJson() or harJson() turns it into text, and
 * parsed() runs that text through the strict parser before fields are compared. Bodies travel as
 * base64 in entryJson(), so their bytes survive unchanged, while heads become JSON strings and are
 * repaired to valid UTF-8.
 */
#include "inspect/entry_json.h"

#include <gtest/gtest.h>

#include "store/base64.h"
#include "store/json.h"
#include "deflated.h"

namespace gateway {
namespace {

// The first limit keeps 1000 body bytes per message, which the size test exceeds on purpose and
// the compressed body stays below.
struct EntryJson : testing::Test {
  Capture capture{CaptureLimits{1000, 10, 1 << 20}};
  std::shared_ptr<CapturedRequest> entry(const std::string& request, const std::string& answer,
                                         int status = 200) {
    // The head's size includes the blank line's four bytes. The request must contain that blank
    // line: without it find() gives npos, and adding 4 wraps round to 3.
    const size_t head = request.find("\r\n\r\n") + 4;
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t space = line.find(' ');
    // The target lies between the first and the last space of the request line, so a target with
    // spaces in it stays whole. For "GET /gz HTTP/1.1" the spaces are at 3 and 7, which gives 7 -
    // 3 - 1 = 3 characters, "/gz".
    std::shared_ptr<CapturedRequest> e = capture.begin(
        RequestOpening{"alpha", "token:a", line.substr(0, space),
                       line.substr(space + 1, line.rfind(' ') - space - 1), "198.18.0.5", true,
                       head, std::nullopt});
    e->tap->copyRequest(request);
    e->tap->copyAnswer(answer);
    capture.finish(e, status, true);
    return e;
  }
  static JsonValue parsed(const std::string& json) {
    Result<JsonValue> value = parseJson(json);
    EXPECT_TRUE(value.ok()) << json;
    // After a parse failure an empty value is returned, so value() is not called on a failed
    // result.
    return value.ok() ? value.value() : JsonValue();
  }
  static std::string bodyOf(const JsonValue& message) {
    // The fallback text differs from the bodies the tests expect, so a base64 failure shows up as
    // a plain mismatch.
    return base64Decode(message.find("body")->textAt("base64")).value_or("(no base64)");
  }
};

TEST_F(EntryJson, HostileHeadsAndBodiesComeOutAsData) {
  // Two kinds of trouble in one header: 0xFF and 0xFE can never occur in UTF-8, while E2 80 A8 is
  // valid UTF-8 for U+2028, a line separator that older JavaScript treats as the end of a line.
  const std::string hostile = "<script>window.pwned=1</script>\xff\xfe\xE2\x80\xA8";
  auto e = entry("POST /<img src=x onerror=alert(1)> HTTP/1.1\r\nHost: a\r\nX-Evil: " + hostile +
                     "\r\nContent-Length: 4\r\n\r\n" + std::string("\x00\x01\xff\"", 4),
                 "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<script>x");
  const std::string json = entryJson(*e);
  // U+2028 has to be written as an escape and the invalid bytes replaced, so neither may appear
  // raw in the output.
  EXPECT_EQ(json.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(json.find('\xff'), std::string::npos);
  const JsonValue v = parsed(json);
  EXPECT_EQ(v.textAt("path"), "/<img src=x onerror=alert(1)>");
  EXPECT_EQ(v.textAt("scheme"), "https");
  // Headers keep their order, each as a pair of name and value: Host is item 0, X-Evil item 1.
  const JsonValue& headers = v.find("request")->find("headers")->items[1];
  EXPECT_EQ(headers.items[0].text, "X-Evil");
  // Each invalid byte became its own U+FFFD (EF BF BD), and the escaped U+2028 is itself again
  // after parsing.
  EXPECT_EQ(headers.items[1].text, "<script>window.pwned=1</script>\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\xA8");
  EXPECT_EQ(bodyOf(*v.find("request")), std::string("\x00\x01\xff\"", 4));  // raw, as base64
  EXPECT_EQ(bodyOf(*v.find("answer")), "<script>x");
}

TEST_F(EntryJson, BodiesSaySizeKeptAndCut) {
  const std::string big(5000, 'b');
  auto e = entry("PUT /up HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + big,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  const JsonValue v = parsed(entryJson(*e));
  const JsonValue& request = *v.find("request")->find("body");
  // size reports all 5000 bytes that passed, kept the 1000 that were stored.
  EXPECT_EQ(request.integerAt("size"), 5000);
  EXPECT_EQ(request.integerAt("kept"), 1000);
  EXPECT_TRUE(request.boolAt("cut"));
  const JsonValue& answer = *v.find("answer")->find("body");
  EXPECT_FALSE(answer.boolAt("cut"));
  EXPECT_EQ(bodyOf(*v.find("answer")), "hello");  // its chunks' framing taken off
  // Without a content encoding the field is still present, as null, so a reader can tell "nothing
  // to decode" from an empty result.
  EXPECT_EQ(v.find("answer")->find("body")->find("decoded")->kind, JsonValue::Kind::kNull);
}

TEST_F(EntryJson, ACompressedAnswerComesDecodedWithinItsBound) {
  const std::string text = std::string(800, 'z');
  // 800 equal letters compress to far less than 1000 bytes, so the capture stores the stream whole
  // and the decoder can finish it.
  const std::string body = deflated(text, 16 + 15);
  auto e = entry("GET /gz HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  const JsonValue whole = parsed(entryJson(*e));
  const JsonValue& decoded = *whole.find("answer")->find("body")->find("decoded");
  EXPECT_EQ(whole.find("answer")->find("body")->textAt("contentEncoding"), "gzip");
  EXPECT_EQ(base64Decode(decoded.textAt("base64")).value(), text);
  EXPECT_FALSE(decoded.boolAt("cut"));
  EXPECT_EQ(decoded.find("error")->kind, JsonValue::Kind::kNull);
  // The second argument bounds the decoded bytes, not the stored ones: the same entry now yields
  // the first 100 of its 800 letters and says so in cut.
  const JsonValue bounded = parsed(entryJson(*e, 100));
  const JsonValue& cut = *bounded.find("answer")->find("body")->find("decoded");
  EXPECT_EQ(base64Decode(cut.textAt("base64")).value(), text.substr(0, 100));
  EXPECT_TRUE(cut.boolAt("cut"));
}

TEST_F(EntryJson, HarHasTheFieldsOfVersion12OldestFirst) {
  entry("POST /first?a=1 HTTP/1.1\r\nHost: alpha.localhost\r\nContent-Type: text/plain\r\n"
        "Content-Length: 2\r\n\r\nhi",
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201);
  entry("GET /second HTTP/1.1\r\nHost: alpha.localhost\r\n\r\n",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404);
  // newestFirst() lists /second before /first, and harJson() has to turn that round, since the
  // entries are expected oldest first.
  const JsonValue har =
      parsed(harJson(capture.newestFirst([](const std::string&) { return true; }), "1.0"));
  const JsonValue& log = *har.find("log");
  // This is the version of the HAR format, independent of the "1.0" passed to harJson().
  EXPECT_EQ(log.textAt("version"), "1.2");
  EXPECT_EQ(log.find("creator")->textAt("name"), "ombrelian-gateway");
  const std::vector<JsonValue>& entries = log.find("entries")->items;
  ASSERT_EQ(entries.size(), 2u);
  const JsonValue& first = entries[0];
  for (const char* field : {"startedDateTime", "time", "request", "response", "cache", "timings"})
    EXPECT_NE(first.find(field), nullptr) << field;
  // The URL is put together from the opening's TLS flag, the Host header and the target with its
  // query.
  EXPECT_EQ(first.find("request")->textAt("url"), "https://alpha.localhost/first?a=1");
  EXPECT_EQ(first.find("request")->textAt("httpVersion"), "HTTP/1.1");
  EXPECT_EQ(first.find("request")->find("postData")->textAt("text"), "hi");
  EXPECT_EQ(first.find("response")->integerAt("status"), 201);
  EXPECT_EQ(first.find("response")->textAt("statusText"), "Created");
  // Unlike postData, which holds plain text here, the answer's content comes as base64.
  EXPECT_EQ(base64Decode(first.find("response")->find("content")->textAt("text")).value(), "ok");
  EXPECT_EQ(entries[1].find("request")->textAt("url"), "https://alpha.localhost/second");
  EXPECT_EQ(first.textAt("startedDateTime").size(), 24u);  // 2027-01-03T09:41:40.123Z
}

}  // namespace
}  // namespace gateway
