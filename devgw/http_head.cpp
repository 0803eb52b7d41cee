/*
 * Takes apart request text that is already in memory and builds complete answers to send back.
 * Reading starts from headEnd, which tells the caller where to cut; the line and header readers
 * then expect the head alone. A Host value is sorted by stripping port and final dot, then
 * comparing its end with the domain. Nothing here keeps state between calls.
 */
#include "http_head.h"

#include "common/display_text.h"
#include "common/trim.h"
#include "ids.h"

namespace {

constexpr size_t kSummaryLength = 200;

// Empty text is not a number, so "localhost:" with no port and an empty Content-Length are both
// refused.
bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The trimmed value of the first header line named `lowerName` (compared without case).
std::optional<std::string_view> firstHeaderValue(std::string_view head,
                                                 std::string_view lowerName) {
  size_t start = head.find('\n');  // the request line is not a header
  // `start` stands on the line feed before the next line. The scan does not stop at a blank line,
  // so body bytes passed along with the head would be searched as headers too.
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const size_t lineStart = start + 1;
    const size_t lineEnd = head.find('\n', lineStart);
    const std::string_view line = head.substr(
        lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && asciiLower(line.substr(0, colon)) == lowerName)
      return trimLine(line.substr(colon + 1));
    start = lineEnd;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> headEnd(std::string_view bytes) {
  // Looks for a line feed followed by an empty line. In "GET / HTTP/1.1\r\n\r\n" the first is at
  // offset 15, so the result is 18, the size of the head.
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::optional<std::string> hostHeader(std::string_view head) {
  const std::optional<std::string_view> value = firstHeaderValue(head, "host");
  if (!value) return std::nullopt;
  return std::string(*value);
}

HostRoute routeOfHost(std::string_view host, std::string_view domain) {
  std::string_view name = host;
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!isDigits(name.substr(colon + 1))) return {};  // also rejects IPv6 literals
    name = name.substr(0, colon);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // "a.localhost." is the same
  const std::string lower = asciiLower(name);
  if (lower == domain) return {HostRoute::Kind::kGatewayPages, {}};
  // At least one character must precede the dot; this also keeps the subtraction below from
  // wrapping. For "Foo.localhost:8080" under "localhost", `lower` is "foo.localhost" (13
  // characters), `dot` is 13 - 9 - 1 = 3 and the label is "foo".
  if (lower.size() <= domain.size() + 1) return {};
  const size_t dot = lower.size() - domain.size() - 1;
  if (lower[dot] != '.' || std::string_view(lower).substr(dot + 1) != domain) return {};
  std::string label = lower.substr(0, dot);
  // A dot is not allowed in a label, so "a.b.localhost" leads nowhere: tunnels sit exactly one
  // level below the domain.
  if (!isDnsLabel(label)) return {};
  return {HostRoute::Kind::kTunnel, std::move(label)};
}

std::optional<std::string> normalizedDomain(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty() || domain.size() > 253) return std::nullopt;
  for (size_t start = 0;;) {
    const size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Empty labels fail here, which refuses "a..b" and a second trailing dot.
    if (!isDnsLabel(label)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return asciiLower(domain);
}

std::string requestSummary(std::string_view head) {
  const std::string_view line = trimLine(head.substr(0, head.find('\n')));
  const size_t firstSpace = line.find(' ');
  const size_t secondSpace =
      firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  // Without a second space the whole line is kept. The cut comes before displaySafe, so the limit
  // counts bytes as received.
  std::string summary = displaySafe(line.substr(0, secondSpace).substr(0, kSummaryLength));
  return summary.empty() ? "-" : summary;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source, so the ampersands of the entities just written are not escaped
  // again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// `html` and `reason` go in as they are: the caller escapes whatever varies in the document, and a
// line break in `reason` would break the head.
std::string htmlAnswer(int status, std::string_view reason, std::string_view html) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(html.size()) +
         "\r\nCache-Control: no-store\r\nX-Frame-Options: DENY\r\n"
         "Content-Security-Policy: frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\n"
         "Connection: close\r\n\r\n" +
         std::string(html);
}

RequestLine requestLineOf(std::string_view head) {
  const std::string_view line = trimLine(head.substr(0, head.find('\n')));
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const size_t second = line.find(' ', first + 1);
  // A line without a version has no second space and gives empty texts, which serveGatewayPages
  // answers with 404.
  if (second == std::string_view::npos) return {};
  return {std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1))};
}

std::optional<size_t> contentLength(std::string_view head) {
  const std::optional<std::string_view> value = firstHeaderValue(head, "content-length");
  if (!value) return 0;
  // Nine digits at most keep stoul from overflowing and throwing; leading zeros count towards the
  // nine.
  if (!isDigits(*value) || value->size() > 9) return std::nullopt;
  return static_cast<size_t>(std::stoul(std::string(*value)));
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "+" into a space and "%4a" into 4 * 16 + 10 = 74, the letter J. A "%" without two hex
// digits after it stays as it is, so malformed input never fails.
std::string formDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Pairs are split before they are decoded, so an encoded "%26" inside a value does not end it. The
// first pair with the name wins, and a caller cannot tell an absent field from an empty one.
std::string formValue(std::string_view encoded, std::string_view name) {
  size_t start = 0;
  while (start <= encoded.size()) {
    size_t end = encoded.find('&', start);
    if (end == std::string_view::npos) end = encoded.size();
    const std::string_view pair = encoded.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (formDecode(pair.substr(0, equals)) == name)
      return equals == std::string_view::npos ? "" : formDecode(pair.substr(equals + 1));
    start = end + 1;
  }
  return "";
}

// Only `message` is escaped; `reason` goes unchanged into both the status line and the HTML, so
// variable text belongs in `message`.
std::string answerPage(int status, std::string_view reason, std::string_view message) {
  const std::string title = std::to_string(status) + " " + std::string(reason);
  const std::string body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body><h1>" + title + "</h1>\n<p>" +
                           htmlEscape(message) + "</p></body></html>\n";
  return "HTTP/1.1 " + title +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
