#include "inspect/message_view.h"

#include <cctype>

namespace gateway {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Where the head that starts `bytes` ends, its blank line included; npos when it is not whole.
size_t headEnd(std::string_view bytes) {
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

// The chunked body's data, as far as the bytes go.
std::string unchunked(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const size_t lineEnd = bytes.find('\n');
    if (lineEnd == std::string_view::npos) break;
    uint64_t size = 0;
    bool any = false;
    for (const char c : bytes.substr(0, lineEnd)) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
      if (digit < 0 || size > (uint64_t{1} << 40)) break;
      size = size * 16 + static_cast<uint64_t>(digit);
      any = true;
    }
    if (!any || size == 0) break;
    bytes.remove_prefix(lineEnd + 1);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, bytes.size()));
    out.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (take < size) break;
    if (bytes.substr(0, 2) == "\r\n") bytes.remove_prefix(2);
    else if (bytes.substr(0, 1) == "\n") bytes.remove_prefix(1);
  }
  return out;
}

}  // namespace

MessageView viewMessage(std::string_view bytes, bool skipInterim) {
  MessageView view;
  size_t skipped = 0;
  for (;;) {
    const std::string_view rest = bytes.substr(skipped);
    const size_t end = headEnd(rest);
    const std::string_view head = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    const bool interim = skipInterim && end != std::string_view::npos &&
                         head.substr(0, 10).size() == 10 && head.substr(0, 5) == "HTTP/" &&
                         head[9] == '1';
    if (interim && end < rest.size()) {
      skipped += end;
      continue;
    }
    view.headWhole = end != std::string_view::npos;
    view.headSize = skipped + head.size();
    size_t lineStart = 0;
    bool first = true;
    while (lineStart < head.size()) {
      size_t lineEnd = head.find('\n', lineStart);
      if (lineEnd == std::string_view::npos) lineEnd = head.size();
      const std::string_view line = trimmed(head.substr(lineStart, lineEnd - lineStart));
      lineStart = lineEnd + 1;
      if (first) {
        view.startLine = std::string(line);
        first = false;
        continue;
      }
      if (line.empty()) continue;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        view.headers.emplace_back(std::string(line), "");
      } else {
        view.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                  std::string(trimmed(line.substr(colon + 1))));
      }
    }
    break;
  }
  if (!view.headWhole) return view;
  const std::string_view body = bytes.substr(view.headSize);
  const std::optional<std::string> coding = headerValue(view.headers, "Transfer-Encoding");
  view.chunked = coding && coding->find("chunked") != std::string::npos;
  view.body = view.chunked ? unchunked(body) : std::string(body);
  return view;
}

std::optional<std::string> headerValue(const HeaderFields& headers, std::string_view name) {
  for (const auto& [field, value] : headers)
    if (sameName(field, name)) return value;
  return std::nullopt;
}

std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    const size_t semicolon = cookieHeader.find(';');
    const std::string_view pair = trimmed(cookieHeader.substr(0, semicolon));
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name)
      return std::string(trimmed(pair.substr(equals + 1)));
    if (semicolon == std::string_view::npos) break;
    cookieHeader.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

}  // namespace gateway
