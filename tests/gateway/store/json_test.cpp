// The store's JSON and base64 as the cluster reads them: documents parsed strictly and bounded
// in depth, fields left out read as defaults, a stream of objects cut the same however its bytes
// arrive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/base64.h"
#include "store/json.h"

namespace gateway {
namespace {

using namespace std::literals;

// Holds the JSON reader, the stream splitter and base64 to the forms etcd sends and to input that
// must be refused. parseJson takes one whole document and gives a JsonValue or an error; after
// that, reading a number or a truth by name does not fail but falls back to 0 or false. The
// splitter belongs a step earlier, cutting a stream into documents, and base64 a step later, on
// keys and values taken from them. Tables of cases run under SCOPED_TRACE, so a failure names its
// row.
TEST(Json, FieldsAreReadWithTheStoresDefaultsForMissingOnes) {
  Result<JsonValue> parsed = parseJson(
      R"({"header":{"revision":"42"},"succeeded":true,"ID":"7587","TTL":5,"s":"a\"\\\u00e9\ud83d\ude00","x":null,"l":[1,{"k":false}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const JsonValue& v = parsed.value();
  EXPECT_EQ(v.find("header")->integerAt("revision"), 42);
  EXPECT_TRUE(v.boolAt("succeeded"));
  // etcd writes 64-bit integers as strings and smaller ones as plain numbers; integerAt reads
  // "7587" and 5 alike.
  EXPECT_EQ(v.integerAt("ID"), 7587);
  EXPECT_EQ(v.integerAt("TTL"), 5);
  EXPECT_EQ(v.textAt("s"), "a\"\\\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v.integerAt("missing"), 0);
  EXPECT_FALSE(v.boolAt("missing"));
  EXPECT_FALSE(v.boolAt("ID"));  // a number is no truth
  // Text without digits reads as 0, just as a missing field does, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(v.integerAt("s"), 0);
  EXPECT_EQ(v.find("l")->items.size(), 2u);
}

TEST(Json, IntegersAreWholeNumbersOrTheirDigitsInAString) {
  // member is pasted into the document as raw JSON: a row with inner quotes is a string, one
  // without is a number or another literal.
  struct Case { std::string member; int64_t value; };
  // A fraction or an exponent rules a number out even when its value is whole, so 1e2 gives 0 and
  // not 100. One past the top of int64 gives 0 too, instead of wrapping round to a negative
  // number.
  const Case cases[] = {
      {"-5", -5},        {"\"-5\"", -5},    {"0", 0},          {"\"123\"", 123},
      {"9223372036854775807", INT64_MAX},  {"\"-9223372036854775808\"", INT64_MIN},
      {"9223372036854775808", 0},          {"18446744073709551615", 0},  // past int64
      {"1.5", 0},        {"1e2", 0},        {"\"12a\"", 0},   {"\" 1\"", 0},   {"\"\"", 0},
      {"true", 0},       {"null", 0},       {"[1]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Result<JsonValue> parsed = parseJson("{\"n\":" + c.member + "}");
    // Every row is valid JSON, the numbers past int64 included: the parse succeeds and only
    // integerAt falls back.
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value().integerAt("n"), c.value);
  }
}

TEST(Json, BrokenDocumentsAreRefused) {
  // The sv suffix keeps a literal's full length. Without it "{}\0x" would be measured up to its
  // NUL and tested as "{}", which is valid.
  const std::string_view cases[] = {
      "", "{", "{\"a\"}", "{\"a\":1,}", "[1 2]", "\"open", "{} x", "{\"a\":\"\\q\"}", "tru",
      // Numbers as JSON writes them, and nothing else.
      "+1", "1.2.3", "01", "1.", ".5", "-", "1e", "0x10", "[1,]", "nul", "True",
      // Strings: control bytes escaped, UTF-8 well formed, surrogates in pairs.
      "\"a\x01\"", "{\"k\x1f\":1}", "\"tab\there\"", "\"a\0\""sv, "\"\xff\"", "\"\xc3\"",
      "\"\\uD800\\u0041\"", "\"\\uD800\"", "\"\\uDC00\"", "\"\\uDBFF\\uD800\"", "\"\\u12\"",
      // A NUL byte ends nothing: what follows it counts.
      "{}\0x"sv, "[1]\0"sv, "\0"sv, "{\"a\":1\0}"sv,
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(parseJson(text).ok());
  }
  // The brackets are balanced, so only the depth can be the reason for refusal.
  std::string deep(200, '[');
  EXPECT_FALSE(parseJson(deep + std::string(200, ']')).ok());
}

TEST(Json, EscapesAreDecodedToUtf8) {
  struct Case { std::string_view document; std::string text; };
  const Case cases[] = {
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\u20AC")", "\xe2\x82\xac"},
      {R"("\uD834\uDD1E")", "\xf0\x9d\x84\x9e"},  // a pair: one code point past U+FFFF
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},  // the last one
      {R"("\u0000")", "\0"s},
      {R"("\/\b\f\n\r\t")", "/\b\f\n\r\t"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},  // UTF-8 as it came
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Result<JsonValue> parsed = parseJson(c.document);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value().kind, JsonValue::Kind::kString);
    EXPECT_EQ(parsed.value().text, c.text);
  }
}

// At most 64 arrays and objects open at once; brackets in strings are text. Deep input is
// refused without a crash, however deep.
TEST(Json, NestingIsBoundedAt64) {
  // arrays(3) gives [[[]]], so position n of arrays(n) is the inside of the innermost array, where
  // insert() puts an object below.
  const auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const auto objects = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "{\"a\":";
    return text + "1" + std::string(n, '}');
  };
  struct Case { std::string name, text; bool ok; };
  // Arrays and objects share one limit. arrays(62) with an object inside and one array around it
  // is 63 arrays and the object as level 64, which passes; with arrays(63) the object is level 65.
  // In the last row the two backslashes are one escaped backslash, so the next quote closes the
  // string and the brackets after it are structure.
  const Case cases[] = {
      {"64 arrays", arrays(64), true},
      {"65 arrays", arrays(65), false},
      {"64 objects", objects(64), true},
      {"65 objects", objects(65), false},
      {"63 arrays, then an object", "[" + arrays(62).insert(62, "{}") + "]", true},
      {"64 arrays, then an object", "[" + arrays(63).insert(63, "{}") + "]", false},
      {"100000 open", std::string(100000, '['), false},
      {"100000 closed", arrays(100000), false},
      {"brackets in a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"after an escaped quote", "[\"\\\"" + std::string(100, '{') + "\"]", true},
      {"after an escaped backslash", "[\"\\\\\"" + std::string(100, '[') + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseJson(c.text).ok(), c.ok);
  }
}

TEST(Json, TextWrittenAsTheClientWritesItReadsBack) {
  const std::string text = "a\"b\\c\n\x01 é";
  // dump() escapes the quote, the backslash, the newline and the byte 01 but leaves é as raw
  // UTF-8, so both ways of writing a character are read back.
  Result<JsonValue> back = parseJson(nlohmann::ordered_json(text).dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().text, text);
}

TEST(JsonObjectSplitter, ObjectsAreTheSameHoweverTheStreamIsCut) {
  // The member s holds braces, a bracket and an escaped quote that must not count as structure. A
  // line feed in one place and CRLF with blanks in the other stand between the objects and must
  // not show up in the results.
  const std::string stream =
      "{\"result\":{\"events\":[{\"kv\":{\"key\":\"e30=\"}}],\"s\":\"} { \\\" ]\"}}\n"
      "{\"result\":{}}\r\n  {\"a\":[{},[]]}";
  const std::vector<std::string> expected = {
      "{\"result\":{\"events\":[{\"kv\":{\"key\":\"e30=\"}}],\"s\":\"} { \\\" ]\"}}",
      "{\"result\":{}}", "{\"a\":[{},[]]}"};
  // Piece lengths run from one byte to the whole stream, so cuts fall inside strings, escapes and
  // CRLF. The splitter is new for each length, since it carries an unfinished object from one feed
  // to the next.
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
  // The bound is 8 bytes: {"a":1} has 7 and passes, {"abc":12} has 10 and is refused.
  JsonObjectSplitter small(8);
  EXPECT_FALSE(small.feed("{\"a\":1}", objects));
  EXPECT_TRUE(small.feed("{\"abc\":12}", objects));
}

TEST(Base64, EncodesAndDecodesWithPadding) {
  struct Case { std::string bytes, text; };
  // Padding follows the length modulo 3: one byte left over gives two '=', two give one, none
  // gives none. The last row states its length, as a string built from the literal alone would end
  // at the leading NUL.
  const Case cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"/ombrelian/names/x", "L29tYnJlbGlhbi9uYW1lcy94"},
                        {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
  }
  // A length that is no multiple of four, too much padding, padding before data and a character
  // outside the alphabet each give no value at all, not the part that could be decoded.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=AAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad).has_value());
  }
}

}  // namespace
}  // namespace gateway
