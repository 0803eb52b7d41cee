#include "http2/request_head.h"

#include "core/secrets.h"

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

std::string newWebsocketKey() {
  constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char bytes[18] = {};  // 16 random bytes, and two zero bytes that pad the last group
  for (int word = 0; word < 4; ++word) {
    const uint32_t random = randomWord();
    for (int at = 0; at < 4; ++at) bytes[word * 4 + at] = static_cast<unsigned char>(random >> (8 * at));
  }
  std::string key;
  for (int at = 0; at < 18; at += 3) {
    const uint32_t group = (bytes[at] << 16) | (bytes[at + 1] << 8) | bytes[at + 2];
    for (int shift = 18; shift >= 0; shift -= 6) key += kDigits[(group >> shift) & 63];
  }
  key.resize(22);
  return key + "==";
}

Result<Http1Request> http1Request(const Http2RequestHead& request, bool bodyFollows,
                                  std::string_view websocketKey) {
  const bool upgrade = request.method == "CONNECT" && !request.protocol.empty();
  if (request.method == "CONNECT" && !upgrade)
    return Error{"CONNECT is not carried over HTTP/2"};
  if (upgrade && !isHttp1Token(request.protocol)) return Error{"a protocol HTTP/1.1 cannot name"};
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
  out.upgrade = upgrade;
  out.head = (upgrade ? std::string("GET") : request.method) + " " + request.path + " HTTP/1.1\r\n";
  addField(out.head, "host", host);
  if (upgrade) {
    addField(out.head, "connection", "upgrade");
    addField(out.head, "upgrade", request.protocol);
    if (request.protocol == "websocket") addField(out.head, "sec-websocket-key", websocketKey);
  }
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
  if (bodyFollows && !counted && !upgrade) {
    out.chunked = true;
    addField(out.head, "transfer-encoding", "chunked");
  }
  out.head += "\r\n";
  return out;
}

}  // namespace gateway
