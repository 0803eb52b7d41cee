// The -reserved-names file: tokens with the names that only they may take.
#include "tunnels/reserved_names.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

TEST(ReservedNames, EachNameBelongsToTheTokenOnItsLine) {
  Result<ReservedNames> reserved = parseReservedNames(
      "# who owns which subdomain\n"
      "tok-alice alice-app Alice-Docs\r\n"
      "\n"
      "  tok-bob\tbob   # Bob's only one\n"
      "tok-alice alice-app\n"  // the same owner again is harmless
      "tok-carol carol");      // the last line needs no line feed
  ASSERT_TRUE(reserved.ok()) << reserved.error().text;
  // Names are stored in lower case, and the carriage return, tab and trailing comment leave no
  // trace in them. The repeated alice-app line adds no second entry.
  EXPECT_EQ(reserved.value(), (ReservedNames{{"alice-app", "tok-alice"},
                                             {"alice-docs", "tok-alice"},
                                             {"bob", "tok-bob"},
                                             {"carol", "tok-carol"}}));
}

TEST(ReservedNames, AMalformedLineIsNamedAndItsTokenIsNotShown) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"secret-1\n", "line 1: a token needs at least one name after it"},
      {"\n# x\nsecret-1 bad_name\n", "line 3: \"bad_name\" is not a DNS label"},
      {"secret-1 Random\n",
       "line 1: \"Random\" cannot be reserved: clients ask for it to get a "
       "generated name"},
      {"secret-1 a\nsecret-2 b A\n",
       "line 2: \"A\" is reserved for another token on line 1 already"},
      {"secret-1 \x1b[31m\n", "line 1: \"\\x1b[31m\" is not a DNS label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ReservedNames> reserved = parseReservedNames(c.text);
    // Must stop here on success, because error() is read next.
    ASSERT_FALSE(reserved.ok());
    EXPECT_EQ(reserved.error().text, c.error);
  }
}

}  // namespace
