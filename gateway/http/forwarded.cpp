#include "http/forwarded.h"

#include <array>

namespace gateway {

namespace {

// Fields by which proxies tell an application about the original request, and which common
// frameworks, servers and snippets trust: where it came from, its scheme, host, port, path
// prefix, URL or client certificate. Lowercase, with hyphens.
constexpr std::array<std::string_view, 27> kRemoved = {
    "forwarded",          "x-forwarded-for",     "x-forwarded-host",
    "x-forwarded-proto",  "x-forwarded-port",    "x-forwarded-prefix",
    "x-forwarded-ssl",    "x-forwarded-scheme",  "x-forwarded-protocol",
    "x-forwarded-server", "x-forwarded-uri",     "x-forwarded-client-cert",
    "x-forwarded",        "forwarded-for",       "x-original-forwarded-for",
    "x-real-ip",          "x-client-ip",         "client-ip",
    "true-client-ip",     "x-cluster-client-ip", "x-url-scheme",
    "front-end-https",    "x-original-host",     "x-host",
    "x-original-url",     "x-rewrite-url",       "x-forwarded-path",
};

// Names compare without case, and with an underscore for a hyphen: CGI-style servers hand both
// X-Forwarded-For and X_Forwarded_For to an application as HTTP_X_FORWARDED_FOR.
char folded(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c == '_' ? '-' : c;
}

bool isRemoved(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  for (const std::string_view removed : kRemoved) {
    if (name.size() != removed.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = folded(name[i]) == removed[i];
    if (same) return true;
  }
  return false;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Appends a Forwarded parameter's value: as it is when it is a token, else a quoted string.
void appendForwardedValue(std::string& out, std::string_view value) {
  bool token = !value.empty();
  for (const char c : value) token = token && isTokenChar(c);
  if (token) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// "Forwarded: for=198.18.0.7;host=app.tunnel.test;proto=https\r\n"; an IPv6 node goes in
// brackets, which need quotes.
void appendForwarded(std::string& out, const ForwardedFacts& facts) {
  out += "Forwarded: for=";
  if (facts.visitor.find(':') != std::string::npos) {
    out += "\"[";
    out += facts.visitor;
    out += "]\"";
  } else {
    appendForwardedValue(out, facts.visitor);
  }
  if (!facts.host.empty()) {
    out += ";host=";
    appendForwardedValue(out, facts.host);
  }
  out += facts.overTls ? ";proto=https\r\n" : ";proto=http\r\n";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string withForwardedFields(std::string_view head, const ForwardedFacts& facts) {
  std::string out;
  out.reserve(head.size() + 160 + 3 * facts.visitor.size() + 3 * facts.host.size());
  size_t at = 0;
  bool first = true;
  for (;;) {
    const size_t end = head.find('\n', at);
    if (end == std::string_view::npos) break;  // a head always ends with its blank line
    const std::string_view line = head.substr(at, end + 1 - at);
    const bool blank = line == "\r\n" || line == "\n";
    if (blank && !first) {
      appendField(out, "X-Forwarded-Proto", facts.overTls ? "https" : "http");
      if (!facts.host.empty()) appendField(out, "X-Forwarded-Host", facts.host);
      appendField(out, "X-Forwarded-For", facts.visitor);
      appendField(out, "X-Real-IP", facts.visitor);
      appendForwarded(out, facts);
      out += line;
      out += head.substr(end + 1);  // nothing, for a head alone
      return out;
    }
    if (first || !isRemoved(line)) out += line;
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
