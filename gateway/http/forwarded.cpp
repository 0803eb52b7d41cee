/*
 * Copies a request head line by line, dropping the lines that name a replaced field and writing
 * the gateway's values just before the blank line; for a request already read, the bytes after its
 * head are then put back behind the new one.
 */
#include "http/forwarded.h"

#include <array>

namespace gateway {

namespace {

constexpr std::array<std::string_view, 3> kReplaced = {"x-forwarded-proto", "x-forwarded-host",
                                                       "x-forwarded-for"};

// The name must match in full, in any letter case; a line without a colon names no field and is
// kept.
bool isReplaced(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  for (const std::string_view replaced : kReplaced) {
    if (name.size() != replaced.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      const char c =
          name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      same = c == replaced[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::string withForwardedFields(std::string_view head, const ForwardedFacts& facts) {
  std::string out;
  out.reserve(head.size() + 96 + facts.host.size());
  size_t at = 0;
  bool first = true;
  for (;;) {
    const size_t end = head.find('\n', at);
    if (end == std::string_view::npos) break;  // a head always ends with its blank line
    const std::string_view line = head.substr(at, end + 1 - at);
    const bool blank = line == "\r\n" || line == "\n";
    // A blank line that comes first does not end the head, or the fields would land ahead of the
    // request line.
    if (blank && !first) {
      out += "X-Forwarded-Proto: ";
      out += facts.overTls ? "https" : "http";
      out += "\r\n";
      if (!facts.host.empty()) out += "X-Forwarded-Host: " + facts.host + "\r\n";
      out += "X-Forwarded-For: " + facts.visitor + "\r\n";
      out += line;
      out += head.substr(end + 1);  // nothing, for a head alone
      return out;
    }
    // The request line is copied unchecked, since a colon in its target does not make it a field.
    if (first || !isReplaced(line)) out += line;
    first = false;
    at = end + 1;
  }
  return std::string(head);
}

void setForwardedFields(RequestStart& start, const ForwardedFacts& facts) {
  std::string head =
      withForwardedFields(std::string_view(start.bytes).substr(0, start.headSize), facts);
  const size_t headSize = head.size();
  // `start.headSize` must still be the old size here: it marks where the bytes past the old head
  // begin.
  head.append(start.bytes, start.headSize);
  start.bytes = std::move(head);
  start.headSize = headSize;
}

}  // namespace gateway
