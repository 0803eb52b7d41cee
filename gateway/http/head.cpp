#include "http/head.h"

#include "common/display_text.h"
#include "common/trim.h"

namespace gateway {

namespace {
constexpr size_t kSummaryLength = 200;
}  // namespace

std::optional<size_t> headEnd(std::string_view bytes) {
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::string requestSummary(std::string_view head) {
  const std::string_view line = trimLine(head.substr(0, head.find('\n')));
  const size_t firstSpace = line.find(' ');
  const size_t secondSpace =
      firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  std::string summary = displaySafe(line.substr(0, secondSpace).substr(0, kSummaryLength));
  return summary.empty() ? "-" : summary;
}

}  // namespace gateway
