// Fields of a query string or a posted form.
#include "http/form.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

TEST(FormValue, DecodedValueOfTheFirstPairWithTheName) {
  struct Case {
    std::string_view encoded, name, value;
  };
  const Case cases[] = {
      {"session=abc&form=def", "form", "def"},
      {"session=abc&form=def", "session", "abc"},
      {"a=1&a=2", "a", "1"},
      {"x=a%20b+c%2B%26", "x", "a b c+&"},
      {"x=%zz%4", "x", "%zz%4"},  // broken escapes stay as they are
      {"x", "x", ""},
      {"", "x", ""},
      {"xy=1", "x", ""},
      {"&&x=1&", "x", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(formValue(c.encoded, c.name), c.value);
  }
}

}  // namespace
