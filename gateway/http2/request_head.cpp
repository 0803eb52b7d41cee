#include "http2/request_head.h"

namespace gateway {

namespace {

bool isHttp1Token(std::string_view text) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

void addField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

Result<Http1Request> http1Request(const Http2RequestHead& request, bool bodyFollows) {
  if (request.method == "CONNECT") return Error{"CONNECT is not carried over HTTP/2"};
  if (!isHttp1Token(request.method)) return Error{"a method HTTP/1.1 cannot carry"};
  if (request.path.empty() || request.path.find_first_of(" \r\n") != std::string::npos)
    return Error{"a path HTTP/1.1 cannot carry"};
  std::string host = request.authority;
  std::string cookies;
  bool counted = false;
  for (const auto& [name, value] : request.fields) {
    if (name == "host") {
      if (host.empty()) host = value;
      else if (host != value) return Error{"Host and :authority disagree"};
    }
    if (name == "content-length") counted = true;
  }
  if (host.empty()) return Error{"no authority"};
  Http1Request out;
  out.isHead = request.method == "HEAD";
  out.head = request.method + " " + request.path + " HTTP/1.1\r\n";
  addField(out.head, "host", host);
  for (const auto& [name, value] : request.fields) {
    if (name == "host") continue;
    if (name == "cookie") {
      // HTTP/2 may split one cookie field into many; HTTP/1.1 has one, joined by "; ".
      if (!cookies.empty()) cookies += "; ";
      cookies += value;
      continue;
    }
    addField(out.head, name, value);
  }
  if (!cookies.empty()) addField(out.head, "cookie", cookies);
  // "te: trailers" says the visitor takes trailers, which are carried back; in HTTP/1.1 TE is
  // the connection's, and must be named in Connection.
  for (const auto& [name, value] : request.fields)
    if (name == "te") addField(out.head, "connection", "te");
  if (bodyFollows && !counted) {
    out.chunked = true;
    addField(out.head, "transfer-encoding", "chunked");
  }
  out.head += "\r\n";
  return out;
}

}  // namespace gateway
