// The store's JSON and base64 as the cluster reads them: fields left out read as defaults, a
// stream of objects is cut the same however its bytes arrive.
#include <gtest/gtest.h>

#include "store/base64.h"
#include "store/json.h"

namespace gateway {
namespace {

TEST(Json, FieldsAreReadWithTheStoresDefaultsForMissingOnes) {
  Result<JsonValue> parsed = parseJson(
      R"({"header":{"revision":"42"},"succeeded":true,"ID":"7587","TTL":5,"s":"a\"\\\u00e9\ud83d\ude00","x":null,"l":[1,{"k":false}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const JsonValue& v = parsed.value();
  EXPECT_EQ(v.find("header")->integerAt("revision"), 42);
  EXPECT_TRUE(v.boolAt("succeeded"));
  EXPECT_EQ(v.integerAt("ID"), 7587);
  EXPECT_EQ(v.integerAt("TTL"), 5);
  EXPECT_EQ(v.textAt("s"), "a\"\\\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v.integerAt("missing"), 0);
  EXPECT_FALSE(v.boolAt("missing"));
  EXPECT_FALSE(v.boolAt("ID"));  // a number is no truth
  EXPECT_EQ(v.integerAt("s"), 0);
  EXPECT_EQ(v.find("l")->items.size(), 2u);
}

TEST(Json, BrokenDocumentsAreRefused) {
  const char* cases[] = {"", "{", "{\"a\"}", "{\"a\":1,}", "[1 2]", "\"open", "{} x",
                         "{\"a\":\"\\q\"}", "tru"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseJson(text).ok());
  }
  std::string deep(200, '[');
  EXPECT_FALSE(parseJson(deep + std::string(200, ']')).ok());
}

TEST(Json, QuotingRoundTrips) {
  const std::string text = "a\"b\\c\n\x01 é";
  Result<JsonValue> back = parseJson(jsonQuoted(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().text, text);
}

TEST(JsonObjectSplitter, ObjectsAreTheSameHoweverTheStreamIsCut) {
  const std::string stream =
      "{\"result\":{\"events\":[{\"kv\":{\"key\":\"e30=\"}}],\"s\":\"} { \\\" ]\"}}\n"
      "{\"result\":{}}\r\n  {\"a\":[{},[]]}";
  const std::vector<std::string> expected = {
      "{\"result\":{\"events\":[{\"kv\":{\"key\":\"e30=\"}}],\"s\":\"} { \\\" ]\"}}",
      "{\"result\":{}}", "{\"a\":[{},[]]}"};
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    JsonObjectSplitter splitter(1024);
    std::vector<std::string> objects;
    for (size_t at = 0; at < stream.size(); at += piece)
      ASSERT_FALSE(splitter.feed(std::string_view(stream).substr(at, piece), objects));
    EXPECT_EQ(objects, expected);
  }
}

TEST(JsonObjectSplitter, RefusesWhatIsNoObjectAndObjectsPastTheBound) {
  std::vector<std::string> objects;
  JsonObjectSplitter notAnObject(1024);
  EXPECT_TRUE(notAnObject.feed("[1]", objects));
  JsonObjectSplitter small(8);
  EXPECT_FALSE(small.feed("{\"a\":1}", objects));
  EXPECT_TRUE(small.feed("{\"abc\":12}", objects));
}

TEST(Base64, EncodesAndDecodesWithPadding) {
  struct Case { std::string bytes, text; };
  const Case cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"/ombrelian/names/x", "L29tYnJlbGlhbi9uYW1lcy94"},
                        {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
  }
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=AAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad).has_value());
  }
}

}  // namespace
}  // namespace gateway
