#include "http_head.h"

#include "common/display_text.h"
#include "common/trim.h"
#include "ids.h"

namespace {

constexpr size_t kSummaryLength = 200;
constexpr std::string_view kLocalhost = "localhost";

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<size_t> headEnd(std::string_view bytes) {
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::optional<std::string> hostHeader(std::string_view head) {
  size_t start = head.find('\n');  // the request line is not a header
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const size_t lineStart = start + 1;
    const size_t lineEnd = head.find('\n', lineStart);
    const std::string_view line = head.substr(
        lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && asciiLower(line.substr(0, colon)) == "host")
      return std::string(trimLine(line.substr(colon + 1)));
    start = lineEnd;
  }
  return std::nullopt;
}

std::optional<std::string> subdomainOfHost(std::string_view host) {
  const size_t dot = host.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string label = asciiLower(host.substr(0, dot));
  std::string_view rest = host.substr(dot + 1);
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    if (!isDigits(rest.substr(colon + 1))) return std::nullopt;
    rest = rest.substr(0, colon);
  }
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);  // "a.localhost." is the same
  if (asciiLower(rest) != kLocalhost || !isDnsLabel(label)) return std::nullopt;
  return label;
}

std::string requestSummary(std::string_view head) {
  const std::string_view line = trimLine(head.substr(0, head.find('\n')));
  const size_t firstSpace = line.find(' ');
  const size_t secondSpace =
      firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  std::string summary = displaySafe(line.substr(0, secondSpace).substr(0, kSummaryLength));
  return summary.empty() ? "-" : summary;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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

std::string answerPage(int status, std::string_view reason, std::string_view message) {
  const std::string title = std::to_string(status) + " " + std::string(reason);
  const std::string body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body><h1>" + title + "</h1>\n<p>" +
                           htmlEscape(message) + "</p></body></html>\n";
  return "HTTP/1.1 " + title +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
