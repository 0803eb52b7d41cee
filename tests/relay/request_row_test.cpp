/*
 * Checks how one request becomes one line on the terminal: the method and path taken from the
 * request line, the status taken from the answer's first line, and the coloured row built from
 * them. The first two tests fix what the parsers return for odd input, and the last feeds such
 * values to the formatter directly, so each step can fail by itself.
 */
#include "relay/request_row.h"

#include <gtest/gtest.h>

// The line is trimmed before it is split, so leading spaces do not produce an empty method. The
// path falls back to "/" only when there is no second field; an empty second field stays empty.
TEST(ParseRequestLine, TakesTheFirstTwoFieldsOfSingleSpaceSplitting) {
  struct Case {
    std::string_view line, method, path;
  };
  const Case cases[] = {
      {"GET /index.html HTTP/1.1\r\n", "GET", "/index.html"},
      {"POST /api HTTP/1.0\n", "POST", "/api"},
      {"GET  /x HTTP/1.1\r\n", "GET", ""},  // two spaces: an empty path field
      {"BREW\r\n", "GET", "/"},             // a single word
      {"\n", "GET", "/"},                   // an empty line
      {"  DELETE /a b  \r\n", "DELETE", "/a"},
      {"GET /\xC3\xA9t\xC3\xA9 HTTP/1.1\n", "GET", "/\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    const RequestLine parsed = parseRequestLine(c.line);
    EXPECT_EQ(parsed.method, c.method);
    EXPECT_EQ(parsed.path, c.path);
  }
}

// Only the first space is consumed, so a doubled space leaves one in the status. A line without a
// space gives "---".
TEST(ParseStatus, IsTheTrimmedLineAfterItsFirstSpace) {
  struct Case {
    std::string_view line, status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", "200 OK"},
      {"HTTP/1.1 500 Internal Server Error\r\n", "500 Internal Server Error"},
      {"HTTP/1.1  200 OK\r\n", " 200 OK"},
      {"HTTP/1.1\r\n", "---"},
      {"garbage\n", "---"},
      {"\n", "---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    EXPECT_EQ(parseStatus(c.line), c.status);
  }
}

// The method is padded to 7 and the path to 40, and longer values are not cut. The status colour
// follows its first character: 2 is green, 3 yellow, 4 and 5 red, anything else white, which is
// why " 200" comes out white. Padding is counted after escaping: "/\x07" prints as 5 characters
// and gets 35 spaces.
TEST(FormatRow, PadsColoursAndEscapes) {
  struct Case {
    std::string method, path, status, row;
  };
  const Case cases[] = {
      {"GET", "/index.html", "200 OK",
       "\033[32mGET    \033[0m /index.html                              \033[32m200 OK\033[0m\n"},
      {"GET", "/old", "302 Found",
       "\033[32mGET    \033[0m /old                                     \033[33m302 Found\033[0m\n"},
      {"GET", "/x", "404 Not Found",
       "\033[32mGET    \033[0m /x                                       \033[31m404 Not "
       "Found\033[0m\n"},
      {"PUT", "/y", "500 Internal Server Error",
       "\033[32mPUT    \033[0m /y                                       \033[31m500 Internal "
       "Server Error\033[0m\n"},
      {"GET", "/ws", "101 Switching Protocols",
       "\033[32mGET    \033[0m /ws                                      \033[37m101 Switching "
       "Protocols\033[0m\n"},
      {"GET", "/", "---",
       "\033[32mGET    \033[0m /                                        \033[37m---\033[0m\n"},
      {"GET", "/", " 200",
       "\033[32mGET    \033[0m /                                        \033[37m 200\033[0m\n"},
      {"OPTIONSX", "/", "200",
       "\033[32mOPTIONSX\033[0m /                                        \033[32m200\033[0m\n"},
      // 41 characters: printed whole, the status pushed right.
      {"GET", "/" + std::string(40, 'a'), "200",
       "\033[32mGET    \033[0m /" + std::string(40, 'a') + " \033[32m200\033[0m\n"},
      // Widths count code points: "/été" is 4 characters in 6 bytes.
      {"GET", "/\xC3\xA9t\xC3\xA9", "200",
       "\033[32mGET    \033[0m /\xC3\xA9t\xC3\xA9" + std::string(36, ' ') +
           " \033[32m200\033[0m\n"},
      // Nothing from outside may drive the terminal.
      {"G\x1b[2J", "/\x07", "200 \x9b",
       "\033[32mG\\x1b[2J\033[0m /\\x07" + std::string(35, ' ') + " \033[32m200 \\x9b\033[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(formatRow({c.method, c.path}, c.status), c.row);
  }
}
