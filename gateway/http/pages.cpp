/*
 * Builds whole HTTP/1.1 answers as strings, for the caller to send. One builder wraps a finished
 * HTML document, the other makes a small page around an escaped message. The last function turns
 * the reader's failed outcomes into such pages, logging some refusals first.
 */
#include "http/pages.h"

namespace gateway {

// One pass over the input, so the ampersand of an entity just written is not escaped again: "<b>"
// gives "&lt;b&gt;".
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

std::string htmlAnswer(int status, std::string_view reason, std::string_view html) {
  // The document goes in unescaped, so outside text in it must already have passed through
  // htmlEscape. Content-Length counts bytes, not characters: an "é" in UTF-8 adds 2.
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(html.size()) +
         "\r\nCache-Control: no-store\r\nX-Frame-Options: DENY\r\n"
         "Content-Security-Policy: frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\n"
         "Connection: close\r\n\r\n" +
         std::string(html);
}

std::string answerPage(int status, std::string_view reason, std::string_view message) {
  // Used in both the status line and the markup, unescaped: the reason must be plain text without
  // line breaks.
  const std::string title = std::to_string(status) + " " + std::string(reason);
  const std::string body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body><h1>" + title + "</h1>\n<p>" +
                           htmlEscape(message) + "</p></body></html>\n";
  return "HTTP/1.1 " + title +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::optional<std::string> pageForIncompleteHead(RefusalLog& refusals, const RequestStart& start,
                                                 bool idleBetweenRequests) {
  switch (start.outcome) {
    case HeadOutcome::kTooLarge:
      return answerPage(431, "Request Header Fields Too Large",
                        "The request head is larger than 64 KiB.");
    case HeadOutcome::kRefused:
      // The detail goes to the log alone; the visitor gets a fixed sentence.
      refusals.note(Refusal::kFraming, "public request refused, 400: " + start.refusal);
      return answerPage(400, "Bad Request", "The request's framing is invalid or ambiguous.");
    case HeadOutcome::kHostDisagrees:
      refusals.note(Refusal::kHostDisagrees, "public request refused, 400: " + start.refusal);
      return answerPage(400, "Bad Request",
                        "The request's target names another host than its Host header.");
    case HeadOutcome::kTimedOut:
      // No request is pending here, so a 408 could be mistaken for the answer to the next one.
      if (idleBetweenRequests) return std::nullopt;
      return answerPage(408, "Request Timeout", "The request head did not arrive in time.");
    case HeadOutcome::kComplete:
    case HeadOutcome::kEnded:
      break;
  }
  return std::nullopt;
}

}  // namespace gateway
