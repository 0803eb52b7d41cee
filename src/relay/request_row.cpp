/*
 * Takes the first line of each direction apart for display and joins the parts into a table row.
 * Parsing has no failure result: fallbacks stand in for missing fields, so lines that are not HTTP
 * still give a row.
 */
#include "relay/request_row.h"

#include "common/colours.h"
#include "common/display_text.h"
#include "common/trim.h"

RequestLine parseRequestLine(std::string_view line) {
  const std::string_view trimmed = trimLine(line);
  const size_t firstSpace = trimmed.find(' ');
  if (firstSpace == std::string_view::npos) return {"GET", "/"};
  const std::string_view rest = trimmed.substr(firstSpace + 1);
  // Without a second space find returns npos and substr takes the rest: "GET /a" gives "/a".
  return {std::string(trimmed.substr(0, firstSpace)), std::string(rest.substr(0, rest.find(' ')))};
}

std::string parseStatus(std::string_view line) {
  const std::string_view trimmed = trimLine(line);
  const size_t firstSpace = trimmed.find(' ');
  if (firstSpace == std::string_view::npos) return "---";
  return std::string(trimmed.substr(firstSpace + 1));
}

const char* colourForStatus(std::string_view status) {
  if (status.empty()) return kWhite;
  switch (status.front()) {
    case '2': return kGreen;
    case '3': return kYellow;
    case '4':
    case '5': return kRed;
    default: return kWhite;
  }
}

// Padding goes on before the colour codes, so their bytes do not count towards the column widths.
std::string formatRow(const RequestLine& request, std::string_view status) {
  return std::string(kGreen) + padRight(displaySafe(request.method), 7) + kReset + " " +
         padRight(displaySafe(request.path), 40) + " " + colourForStatus(status) +
         displaySafe(status) + kReset + "\n";
}
