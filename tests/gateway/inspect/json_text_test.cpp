#include "inspect/json_text.h"

#include <gtest/gtest.h>

#include "store/json.h"

namespace gateway {
namespace {

TEST(JsonString, HostileBytesStayInsideTheString) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"</script><img onerror=x>", "\"</script><img onerror=x>\""},  // never inlined in HTML
      {"line\nfeed\rtab\t", "\"line\\nfeed\\rtab\\t\""},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},  // line ends in JavaScript
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // valid: kept
      {"\xFF", "\"\xEF\xBF\xBD\""},                     // no UTF-8 lead byte
      {"\x80x", "\"\xEF\xBF\xBDx\""},                   // stray continuation
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},     // overlong slash
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"ab\xE2\x80", "\"ab\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut short at the end
      {"\xE2\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},  // a quote cannot hide in a sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const std::string json = jsonString(c.text);
    EXPECT_EQ(json, c.json);
    Result<JsonValue> parsed = parseJson(json);  // a strict parser takes every one
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value().text, validUtf8(c.text));
  }
}

TEST(JsonString, EveryByteValueGivesValidJson) {
  for (int a = 0; a < 256; ++a) {
    for (const int b : {0x00, 0x22, 0x5C, 0x80, 0xBF, 0xC3, 0xE2, 0xFF}) {
      const std::string text{static_cast<char>(a), static_cast<char>(b)};
      Result<JsonValue> parsed = parseJson(jsonString(text));
      ASSERT_TRUE(parsed.ok()) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace gateway
