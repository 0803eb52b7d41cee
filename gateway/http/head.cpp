/*
 * Turns the first line of a raw request head into a log entry and classifies methods, by plain
 * string searches that keep no state.
 */
#include "http/head.h"

#include "common/display_text.h"
#include "common/trim.h"

namespace gateway {

namespace {
constexpr size_t kSummaryLength = 200;
}  // namespace

std::string requestSummary(std::string_view head) {
  const std::string_view line = trimLine(head.substr(0, head.find('\n')));
  const size_t firstSpace = line.find(' ');
  // Stays npos when the line has fewer than two spaces, and the whole line is then kept below.
  const size_t secondSpace =
      firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  // For "GET /a?k=1 HTTP/1.1" the second space is at 10, which leaves "GET /a?k=1"; the cut at the
  // question mark leaves "GET /a".
  std::string_view methodAndTarget = line.substr(0, secondSpace);
  // The query stays out of the log: session ids and keys travel in it.
  if (const size_t query = methodAndTarget.find('?', firstSpace); query != std::string_view::npos)
    methodAndTarget = trimLine(methodAndTarget.substr(0, query));
  std::string summary = displaySafe(methodAndTarget.substr(0, kSummaryLength));
  return summary.empty() ? "-" : summary;
}

bool isIdempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

}  // namespace gateway
