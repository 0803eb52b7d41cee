#include "inspect/entry_json.h"

#include <chrono>
#include <ctime>

#include "inspect/decode.h"
#include "inspect/json_text.h"
#include "inspect/message_view.h"

namespace gateway {

namespace {

int64_t msSinceEpoch(ExchangeTap::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Milliseconds from the request's start to `t`, or null.
std::string msAfterStart(const CapturedRequest& entry,
                         const std::optional<ExchangeTap::Clock::time_point>& t) {
  if (!t) return "null";
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(*t - entry.startedAt).count());
}

const char* stateText(CaptureState state) {
  switch (state) {
    case CaptureState::kOpen: return "open";
    case CaptureState::kDone: return "done";
    case CaptureState::kCut: return "cut";
  }
  return "open";
}

const char* kindText(const CapturedRequest& entry) {
  if (entry.kind == CaptureKind::kConnect || entry.method == "CONNECT") return "connect";
  if (entry.kind == CaptureKind::kWebSocket || (entry.relayed && entry.status == 101))
    return "websocket";
  return "http";
}

void appendField(std::string& out, const char* name, const std::string& jsonValue) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += jsonValue;
}

std::string headersJson(const HeaderFields& headers) {
  std::string out = "[";
  for (const auto& [name, value] : headers) {
    if (out.size() > 1) out += ',';
    out += '[' + jsonString(name) + ',' + jsonString(value) + ']';
  }
  return out + ']';
}

struct BodyFacts {
  uint64_t size = 0;  // the body's bytes on the wire, kept or not
  std::string kept;
  bool cut = false;   // some of it was not kept
};

// `seen`: the message's bytes that passed; `copied`: those the tap kept of them.
BodyFacts bodyOf(const MessageView& view, uint64_t seen, size_t copied, size_t bound) {
  BodyFacts facts;
  facts.size = seen > view.headSize ? seen - view.headSize : 0;
  facts.kept = view.body.substr(0, bound);
  facts.cut = seen > copied || view.body.size() > bound;
  return facts;
}

std::string bodyJson(const MessageView& view, const BodyFacts& body, size_t mostDecoded) {
  const std::string type = headerValue(view.headers, "Content-Type").value_or("");
  const std::string encoding = headerValue(view.headers, "Content-Encoding").value_or("");
  const bool cut = body.cut;
  std::string out = "{";
  appendField(out, "size", std::to_string(body.size));
  appendField(out, "kept", std::to_string(body.kept.size()));
  appendField(out, "cut", cut ? "true" : "false");
  appendField(out, "base64", '"' + base64Of(body.kept) + '"');
  appendField(out, "contentType", jsonString(type));
  std::optional<Decoded> decoded = decodeBody(encoding, body.kept, mostDecoded);
  appendField(out, "contentEncoding", jsonString(decoded ? encoding : ""));
  if (!decoded) {
    appendField(out, "decoded", "null");
  } else {
    std::string d = "{";
    appendField(d, "base64", '"' + base64Of(decoded->bytes) + '"');
    appendField(d, "size", std::to_string(decoded->bytes.size()));
    appendField(d, "cut", decoded->cut ? "true" : "false");
    // A body that was cut ends early for the decoder too: that is no error of its own.
    const bool endsEarly = cut && !decoded->error.empty();
    appendField(d, "error",
                decoded->error.empty() || endsEarly ? "null" : jsonString(decoded->error));
    appendField(out, "decoded", d + '}');
  }
  return out + '}';
}

std::string messageJson(const MessageView& view, const BodyFacts& body, size_t mostDecoded) {
  std::string out = "{";
  appendField(out, "startLine", jsonString(view.startLine));
  appendField(out, "headers", headersJson(view.headers));
  appendField(out, "body", bodyJson(view, body, mostDecoded));
  return out + '}';
}

std::string summaryFields(const CapturedRequest& entry) {
  std::string out = "{";
  appendField(out, "id", jsonString(entry.id));
  appendField(out, "tunnel", jsonString(entry.tunnel));
  appendField(out, "method", jsonString(entry.method));
  appendField(out, "path", jsonString(entry.target));
  appendField(out, "status", std::to_string(entry.status));
  appendField(out, "state", std::string("\"") + stateText(entry.state) + '"');
  appendField(out, "startedAt", std::to_string(msSinceEpoch(entry.startedAt)));
  const ExchangeTap* tap = entry.tap.get();
  appendField(out, "firstByteMs", tap ? msAfterStart(entry, tap->firstAnswerByte) : "null");
  appendField(out, "lastByteMs", tap ? msAfterStart(entry, tap->lastAnswerByte) : "null");
  appendField(out, "visitor", jsonString(entry.visitor));
  appendField(out, "scheme", entry.https ? "\"https\"" : "\"http\"");
  appendField(out, "kind", std::string("\"") + kindText(entry) + '"');
  appendField(out, "requestBytes", std::to_string(tap ? tap->requestSeen : 0));
  appendField(out, "answerBytes", std::to_string(tap ? tap->answerSeen : 0));
  appendField(out, "replayOf", entry.replayOf ? jsonString(*entry.replayOf) : "null");
  return out;
}

// "2027-01-03T09:41:40.123Z"
std::string isoTime(ExchangeTap::Clock::time_point t) {
  const int64_t ms = msSinceEpoch(t);
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::string harHeaders(const HeaderFields& headers) {
  std::string out = "[";
  for (const auto& [name, value] : headers) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":" + jsonString(name) + ",\"value\":" + jsonString(value) + '}';
  }
  return out + ']';
}

// "HTTP/1.1" from a request line's end or an answer line's start.
std::string versionOf(std::string_view line, bool isRequest) {
  if (isRequest) {
    const size_t space = line.rfind(' ');
    return std::string(space == std::string_view::npos ? "" : line.substr(space + 1));
  }
  return std::string(line.substr(0, line.find(' ')));
}

std::string reasonOf(std::string_view statusLine) {
  const size_t first = statusLine.find(' ');
  if (first == std::string_view::npos) return "";
  const size_t second = statusLine.find(' ', first + 1);
  return std::string(second == std::string_view::npos ? "" : statusLine.substr(second + 1));
}

std::string harEntry(const CapturedRequest& entry) {
  const ExchangeTap& tap = *entry.tap;
  const MessageView request = viewMessage(tap.request, false);
  const MessageView answer = viewMessage(tap.answer, true);
  const std::string host = headerValue(request.headers, "Host").value_or(entry.tunnel);
  const std::string url =
      std::string(entry.https ? "https://" : "http://") + host + entry.target;
  const BodyFacts requestBody =
      bodyOf(request, tap.requestSeen, tap.request.size(), entry.bodyBound);
  const BodyFacts answerBody = bodyOf(answer, tap.answerSeen, tap.answer.size(), entry.bodyBound);
  const std::optional<Decoded> decoded = decodeBody(
      headerValue(answer.headers, "Content-Encoding").value_or(""), answerBody.kept,
      kMostDecodedBytes);
  const std::string& content = decoded ? decoded->bytes : answerBody.kept;
  const int64_t total =
      tap.lastAnswerByte ? std::chrono::duration_cast<std::chrono::milliseconds>(
                               *tap.lastAnswerByte - entry.startedAt).count()
                         : 0;
  const int64_t wait = tap.firstAnswerByte ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 *tap.firstAnswerByte - entry.startedAt).count()
                                           : total;
  std::string out = "{";
  appendField(out, "startedDateTime", jsonString(isoTime(entry.startedAt)));
  appendField(out, "time", std::to_string(total));
  std::string req = "{";
  appendField(req, "method", jsonString(entry.method));
  appendField(req, "url", jsonString(url));
  appendField(req, "httpVersion", jsonString(versionOf(request.startLine, true)));
  appendField(req, "cookies", "[]");
  appendField(req, "headers", harHeaders(request.headers));
  appendField(req, "queryString", "[]");
  appendField(req, "headersSize", std::to_string(request.headSize));
  appendField(req, "bodySize", std::to_string(requestBody.size));
  if (!requestBody.kept.empty()) {
    const std::string type = headerValue(request.headers, "Content-Type").value_or("");
    appendField(req, "postData", "{\"mimeType\":" + jsonString(type) + ",\"text\":" +
                                     jsonString(requestBody.kept) + '}');
  }
  appendField(out, "request", req + '}');
  std::string res = "{";
  appendField(res, "status", std::to_string(entry.status));
  appendField(res, "statusText", jsonString(reasonOf(answer.startLine)));
  appendField(res, "httpVersion", jsonString(versionOf(answer.startLine, false)));
  appendField(res, "cookies", "[]");
  appendField(res, "headers", harHeaders(answer.headers));
  std::string c = "{";
  appendField(c, "size", std::to_string(content.size()));
  appendField(c, "mimeType",
              jsonString(headerValue(answer.headers, "Content-Type").value_or("")));
  // Bytes as they are, base64 whole: a body need not be text.
  appendField(c, "text", '"' + base64Of(content) + '"');
  appendField(c, "encoding", "\"base64\"");
  appendField(res, "content", c + '}');
  appendField(res, "redirectURL",
              jsonString(headerValue(answer.headers, "Location").value_or("")));
  appendField(res, "headersSize", std::to_string(answer.headWhole ? answer.headSize : 0));
  appendField(res, "bodySize", std::to_string(answerBody.size));
  appendField(out, "response", res + '}');
  appendField(out, "cache", "{}");
  appendField(out, "timings", "{\"send\":0,\"wait\":" + std::to_string(wait) +
                                  ",\"receive\":" + std::to_string(total - wait) + '}');
  // HAR's own fields describe the server; the visitor's address is a custom field.
  appendField(out, "_visitor", jsonString(entry.visitor));
  if (entry.replayOf) appendField(out, "_replayOf", jsonString(*entry.replayOf));
  return out + '}';
}

}  // namespace

std::string summaryJson(const CapturedRequest& entry) { return summaryFields(entry) + '}'; }

std::string entryJson(const CapturedRequest& entry, size_t mostDecoded) {
  std::string out = summaryFields(entry);
  const ExchangeTap* tap = entry.tap.get();
  if (!tap) return out + ",\"request\":null,\"answer\":null,\"relay\":null}";
  const MessageView request = viewMessage(tap->request, false);
  appendField(out, "request",
              messageJson(request,
                          bodyOf(request, tap->requestSeen, tap->request.size(), entry.bodyBound),
                          mostDecoded));
  const MessageView answer = viewMessage(tap->answer, true);
  if (tap->answer.empty()) {
    appendField(out, "answer", "null");
  } else {
    appendField(out, "answer",
                messageJson(answer,
                            bodyOf(answer, tap->answerSeen, tap->answer.size(), entry.bodyBound),
                            mostDecoded));
  }
  appendField(out, "relay", entry.relayed ? "{\"toLocal\":" + std::to_string(entry.relayToLocal) +
                                                ",\"toVisitor\":" +
                                                std::to_string(entry.relayToVisitor) + '}'
                                          : "null");
  return out + '}';
}

std::string harJson(const std::vector<std::shared_ptr<const CapturedRequest>>& entries,
                    const std::string& creatorVersion) {
  std::string out = "{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"ombrelian-gateway\","
                    "\"version\":" + jsonString(creatorVersion) + "},\"pages\":[],\"entries\":[";
  bool first = true;
  // HAR lists entries oldest first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!(*it)->tap) continue;
    if (!first) out += ',';
    first = false;
    out += harEntry(**it);
  }
  return out + "]}}";
}

}  // namespace gateway
