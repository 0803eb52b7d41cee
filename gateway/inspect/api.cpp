/*
 * Answers one request to the inspector, from checking its head to writing the bytes back.
 * serveInspectRequest checks the host and path, reads a posted body, works out the viewer, and
 * picks a route. Routes return an Answer, which wire turns into bytes in a single write at the
 * end; the event stream and the refusals made before a body is read write their own bytes. The
 * viewer is the filter shared by the list, the export, single entries, replay and events.
 * Separately, publishCaptureEvents feeds changes in the capture to the open event streams.
 */
#include "inspect/api.h"

#include <algorithm>

#include "common/no_throw.h"
#include "core/secrets.h"
#include "inspect/entry_json.h"
#include "inspect/json_text.h"
#include "inspect/message_view.h"
#include "inspect/page_files.h"
#include "store/base64.h"
#include "store/json.h"

namespace gateway {

namespace {

// Every answer of the inspector: nothing but its own files runs or loads, nothing is cached,
// nothing is framed, and no type is guessed from what a captured body holds.
constexpr std::string_view kSafetyFields =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self' blob: data:; connect-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::chrono::seconds kKeepEvery{15};

// The defaults make a successful JSON answer, so a route that succeeds with JSON needs to set the
// body alone.
struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::string type = std::string(kJson);
  std::string body;
  std::string fields;  // more header fields, each ending in CRLF
};

// Computes Content-Length from the body, so routes must not put one in `fields`. Those extra
// fields go in verbatim: one without its CRLF would run into the Content-Length line.
std::string wire(const Answer& a) {
  return "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n" +
         std::string(kSafetyFields) + "Content-Type: " + a.type + "\r\n" + a.fields +
         "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" +
         a.body;
}

// The text goes through jsonString because some callers pass on error texts from replaying, which
// may hold characters that JSON must escape.
Answer errorAnswer(int status, std::string reason, std::string_view text) {
  return Answer{status, std::move(reason), std::string(kJson),
                "{\"error\":" + jsonString(text) + "}", ""};
}

// The viewer of a request: everyone on the loopback listener, a session's owners on the public
// side, nobody without a session.
struct Viewer {
  bool everyone = false;
  std::shared_ptr<InspectSession> session;
  // An entry with an empty owner is visible to `everyone` alone; the explicit test keeps it so
  // even if an empty string got among a session's owners. Owners are looked up at each call, so a
  // change to the session's set counts at once for whoever holds a copy of this viewer.
  bool sees(const std::string& owner) const {
    if (everyone) return true;
    return session && !owner.empty() && session->owners.count(owner) > 0;
  }
};

// The loopback listener answers only names of this machine: a page of another site that a
// rebinding name points at 127.0.0.1 sends its own name, and gets nothing.
bool isLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  // An IPv6 host is bracketed and has colons of its own, so it must be handled before the cut at
  // the first colon, which is meant to remove a port.
  if (host.front() == '[') return host.substr(0, 5) == "[::1]";
  // "localhost:8080" becomes "localhost"; without a colon, find gives npos and the whole host is
  // kept.
  const std::string_view name = host.substr(0, host.find(':'));
  if (name == "localhost") return true;
  for (const char c : name)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return name.substr(0, 4) == "127.";
}

struct Call {  // one request as the routes read it
  std::string method;
  std::string rest;  // the path past the prefix
  HeaderFields headers;
  std::string body;
};

// A missing field reads as an empty string, so callers can't tell it from one sent empty; both
// fail the comparisons made with it here.
std::string field(const Call& call, std::string_view name) {
  return headerValue(call.headers, name).value_or("");
}

Answer staticFile(std::string_view name) {
  // The root path arrives as an empty name and gets the index page.
  const PageFile* file = pageFile(name.empty() ? "index.html" : name);
  if (!file) return errorAnswer(404, "Not Found", "no such file");
  return Answer{200, "OK", std::string(file->contentType), std::string(file->bytes), ""};
}

// The filter runs inside the capture's walk, so entries of other owners never reach the JSON. A
// viewer without entries gets an empty array, not an error.
Answer requestList(const InspectServices& services, const Viewer& viewer) {
  std::string body = "{\"requests\":[";
  bool first = true;
  for (const auto& entry :
       services.capture->newestFirst([&](const std::string& o) { return viewer.sees(o); })) {
    if (!first) body += ',';
    first = false;
    body += summaryJson(*entry);
  }
  return Answer{200, "OK", std::string(kJson), body + "]}", ""};
}

// Applies the same filter as the list, so the export holds just what the viewer could open there.
// Content-Disposition makes a browser save the answer as a file.
Answer har(const InspectServices& services, const Viewer& viewer) {
  const auto entries =
      services.capture->newestFirst([&](const std::string& o) { return viewer.sees(o); });
  return Answer{200, "OK", "application/json; charset=utf-8", harJson(entries, services.version),
                "Content-Disposition: attachment; filename=\"tunnels.har\"\r\n"};
}

// Turns a posted token into a session that sees the token's tunnels. `had` is the session the
// browser came with, or null; its owners move to the new session before it ends.
Answer login(InspectServices& services, const Call& call, const InspectPlace& place,
             const std::shared_ptr<InspectSession>& had) {
  // Asked before the body is parsed, so malformed attempts pass through the bound as well.
  if (!services.logins->admit(place.source, InspectSessions::Clock::now())) {
    services.refusals->note(Refusal::kInspectLogins,
                            "inspector login from " + place.source +
                                ": past the bound of attempts per address, 429");
    return errorAnswer(429, "Too Many Requests", "too many login attempts: try again later");
  }
  // An HTML form can't send application/json, so a page of another site can't log a visitor in
  // with a plain form. Parameters are cut off first: "application/json; charset=utf-8" compares as
  // "application/json".
  const std::string type = field(call, "Content-Type");
  if (type.substr(0, type.find(';')) != "application/json")
    return errorAnswer(403, "Forbidden", "a login is sent as JSON");
  Result<JsonValue> parsed = parseJson(call.body);
  if (!parsed.ok() || parsed.value().kind != JsonValue::Kind::kObject)
    return errorAnswer(400, "Bad Request", "the body is no JSON object");
  const std::string token = parsed.value().textAt("token");
  // A new id for every login, so that an id known before it never sees more; the tunnels its
  // browser authorized stay with it.
  std::shared_ptr<InspectSession> session =
      services.sessions->create(InspectSessions::Clock::now());
  if (had) {
    session->owners.insert(had->owners.begin(), had->owners.end());
    services.sessions->end(had->id);
  }
  // Any token is taken: a wrong one sees nothing, which is what one without tunnels sees, so
  // that the answer never tells them apart.
  if (!token.empty()) session->owners.insert(tokenOwner(token));
  // The csrf belongs to the new session; the page must send this one with its later changes, as
  // the one it held before went with the old session.
  return Answer{200, "OK", std::string(kJson), "{\"csrf\":" + jsonString(session->csrf) + "}",
                sessionCookieField(*services.sessions, *session, place.overTls)};
}

// Sends a captured request again, as it was or with the edits in the JSON body: "method", "path",
// "headers" and "bodyBase64" each replace their part whole, and a part not named keeps its
// captured value. All checks come before startReplay, so a refused edit starts nothing.
Answer replay(InspectServices& services, const Viewer& viewer, const std::string& id,
              const Call& call) {
  // An entry of another owner gets the same answer as an unknown id, so a guessed id doesn't
  // reveal that it exists.
  std::shared_ptr<const CapturedRequest> original = services.capture->find(id);
  if (!original || !viewer.sees(original->owner))
    return errorAnswer(404, "Not Found", "no such request");
  // An empty body counts as an empty object, which means a replay without edits.
  Result<JsonValue> parsed = parseJson(call.body.empty() ? std::string_view("{}") : call.body);
  if (!parsed.ok() || parsed.value().kind != JsonValue::Kind::kObject)
    return errorAnswer(400, "Bad Request", "the body is no JSON object");
  const JsonValue& edit = parsed.value();
  const bool edited = !edit.members.empty();
  // The capture may not yield a request that can be sent again. Without edits that ends in 409;
  // with at least one member in the edit, the replay starts from the original method and target
  // alone, and headers and body are just what the edit supplies.
  Result<ReplayRequest> captured = capturedRequest(*original);
  if (!captured.ok() && !edited) return errorAnswer(409, "Conflict", captured.error().text);
  ReplayRequest request = captured.ok() ? captured.value() : ReplayRequest{};
  if (!captured.ok()) {
    request.method = original->method;
    request.target = original->target;
  }
  if (const JsonValue* v = edit.find("method")) request.method = v->text;
  if (const JsonValue* v = edit.find("path")) request.target = v->text;
  if (const JsonValue* v = edit.find("headers")) {
    if (v->kind != JsonValue::Kind::kArray)
      return errorAnswer(400, "Bad Request", "headers is an array of [name, value]");
    // The given list replaces the captured headers rather than merging with them, so leaving a
    // header out removes it. Order and repeated names are kept. A bad pair further on returns 400,
    // and the half-filled list is dropped with the local request.
    request.headers.clear();
    for (const JsonValue& pair : v->items) {
      if (pair.kind != JsonValue::Kind::kArray || pair.items.size() != 2 ||
          pair.items[0].kind != JsonValue::Kind::kString ||
          pair.items[1].kind != JsonValue::Kind::kString)
        return errorAnswer(400, "Bad Request", "headers is an array of [name, value]");
      request.headers.emplace_back(pair.items[0].text, pair.items[1].text);
    }
  }
  if (const JsonValue* v = edit.find("bodyBase64")) {
    std::optional<std::string> body = base64Decode(v->text);
    if (!body) return errorAnswer(400, "Bad Request", "bodyBase64 is no padded base64");
    request.body = std::move(*body);
  }
  Result<std::string> bytes = composeReplay(request);
  if (!bytes.ok()) return errorAnswer(400, "Bad Request", bytes.error().text);
  std::shared_ptr<CapturedRequest> entry =
      startReplay(services.replay, *original, request, std::move(bytes.value()));
  if (!entry) {
    return errorAnswer(503, "Service Unavailable",
                       "the tunnel is not here now, or too many replays are under way");
  }
  // 202 because the replay has only been started: the id names the new entry, whose outcome comes
  // later through the capture.
  return Answer{202, "Accepted", std::string(kJson), "{\"id\":" + jsonString(entry->id) + "}", ""};
}

// Writes the events the viewer sees as they come, with a comment every kKeepEvery so that a
// closed page shows in a failed write; ends when the subscriber falls behind or a write fails.
asio::awaitable<void> streamEvents(std::shared_ptr<InspectServices> services, VisitorStream& stream,
                                   Viewer viewer) {
  std::shared_ptr<EventSubscriber> subscriber;
  // No co_await lies between this check and the increment below, so on the one io_context thread
  // two streams of a session can't both take its last place. The loopback viewer has no session
  // and meets only the bound inside subscribe.
  const bool sessionRoom =
      !viewer.session || viewer.session->subscribers < services->subscribersPerSession;
  if (sessionRoom) {
    // The filter holds a copy of the viewer, and with it the shared session, so the session object
    // lives as long as the filter does.
    subscriber = services->events->subscribe(
        stream.socket().get_executor(),
        [viewer](const std::string& owner) { return viewer.sees(owner); });
  }
  if (!subscriber) {
    services->refusals->note(Refusal::kInspectSubscribers,
                             "inspector events: past the bound of subscribers, 503");
    const std::string refused = wire(errorAnswer(503, "Service Unavailable",
                                                 "too many event streams are open"));
    (void)co_await stream.writeAll(asio::buffer(refused));  // ending anyway
    co_return;
  }
  if (viewer.session) ++viewer.session->subscribers;
  // Gives the subscription and the session's place back on every way out, including the coroutine
  // being destroyed while it waits. It is declared after the increment so that the two stay
  // paired. The services reference stays valid because the coroutine's own shared_ptr parameter
  // outlives this local.
  struct LetGo {
    InspectServices& services;
    std::shared_ptr<EventSubscriber> subscriber;
    std::shared_ptr<InspectSession> session;
    ~LetGo() {
      services.events->unsubscribe(subscriber);
      if (session) --session->subscribers;
    }
  } letGo{*services, subscriber, viewer.session};
  // There is no Content-Length: the body ends when the connection does. The first ": keep" is an
  // event-stream comment, which browsers ignore.
  std::string out = "HTTP/1.1 200 OK\r\n" + std::string(kSafetyFields) +
                    "Content-Type: text/event-stream\r\nConnection: close\r\n\r\n: keep\n\n";
  for (;;) {
    // `out` must stay untouched while the write is pending, which is why new events gather in the
    // subscriber's own queue meanwhile.
    auto [writeError, written] = co_await stream.writeAll(asio::buffer(out));
    if (writeError || subscriber->dropped) co_return;
    out.clear();
    if (subscriber->queued.empty()) {
      subscriber->wake.expires_after(kKeepEvery);
      // The wait ends in two ways: without an error when the full time has passed, or with one
      // when the timer is cancelled. Only a full wait with nothing queued sends the keep comment.
      auto [waitError] = co_await subscriber->wake.async_wait(kNoThrow);
      if (subscriber->dropped) {
        services->refusals->note(Refusal::kInspectSlowSubscriber,
                                 "inspector events: a subscriber fell behind and was dropped");
        co_return;
      }
      if (!waitError && subscriber->queued.empty()) out = ": keep\n\n";
    }
    // Takes everything queued so far in one write and leaves an empty queue behind. If the wait
    // was cut short with nothing queued, `out` stays empty and the loop comes round to wait again.
    if (out.empty()) out = std::exchange(subscriber->queued, std::string());
  }
}

}  // namespace

void publishCaptureEvents(const std::shared_ptr<InspectServices>& services) {
  // The services own the capture, and the capture owns this callback: a shared_ptr here would
  // close a cycle and none of them would ever be freed.
  std::weak_ptr<InspectServices> weak = services;
  services->capture->changed = [weak](const CapturedRequest& entry) {
    std::shared_ptr<InspectServices> s = weak.lock();
    // Without subscribers the summary isn't built at all, which spares every captured request that
    // cost while no page is open.
    if (!s || s->events->count() == 0) return;
    s->events->publish(entry.owner, "event: request\ndata: " + summaryJson(entry) + "\n\n");
  };
}

// The order of the checks matters: host and path first, then the body's size before any of it is
// read, then the viewer, then the routes open without a session, and last those that need one.
asio::awaitable<void> serveInspectRequest(std::shared_ptr<InspectServices> services,
                                          VisitorStream& stream, std::string& unread,
                                          RequestStart start, InspectPlace place) {
  const RequestHead& head = start.framing->requestHead();
  // The loopback listener serves from the root, so its prefix is empty and the redirect below
  // applies to the public side alone.
  const std::string prefix = place.loopback ? "" : kInspectPath;
  const std::string path = head.target.substr(0, head.target.find('?'));
  Call call;
  call.method = head.method;
  // Only the head is parsed here; `start.bytes` may already hold the first bytes of the body,
  // which are handed to readRequestBody below.
  call.headers = viewMessage(std::string_view(start.bytes).substr(0, start.headSize), false).headers;
  Answer answer;
  // A request without a Host reads as an empty name and is refused as well.
  if (place.loopback && !isLoopbackHost(head.host.value_or(""))) {
    answer = errorAnswer(403, "Forbidden", "the inspector answers on this machine's names only");
  } else if (!place.loopback && path == prefix) {
    // The trailing slash makes a browser resolve the page's relative addresses below the prefix
    // instead of beside it.
    answer = Answer{301, "Moved Permanently", "text/plain; charset=utf-8", "",
                    "Location: " + prefix + "/\r\n"};
  } else if (path.substr(0, prefix.size()) != prefix || path.size() == prefix.size()) {
    answer = errorAnswer(404, "Not Found", "no such page");
  } else {
    call.rest = path.substr(prefix.size());
    if (head.method == "POST") {
      // An edited replay carries its body as base64, a third larger, next to its headers: 262144
      // bytes become 349528. With the default limit this allows 524288 + 1048576 = 1572864 bytes.
      const size_t most = services->capture->limits().bodyBytes * 2 + 1024 * 1024;
      if (!head.contentLength) {
        const std::string refused =
            wire(errorAnswer(411, "Length Required", "a body is sent with a Content-Length"));
        (void)co_await stream.writeAll(asio::buffer(refused));  // ending anyway
        co_return;
      }
      if (*head.contentLength > most) {
        const std::string refused =
            wire(errorAnswer(413, "Content Too Large", "the body is too large"));
        (void)co_await stream.writeAll(asio::buffer(refused));  // ending anyway
        co_return;
      }
      const std::string_view cameWithHead = std::string_view(start.bytes).substr(start.headSize);
      std::optional<std::string> body =
          co_await readRequestBody(stream, unread, cameWithHead,
                            static_cast<size_t>(*head.contentLength), services->headWait);
      // Without the whole body the call ends with no answer written.
      if (!body) co_return;
      call.body = std::move(*body);
    }
    Viewer viewer;
    viewer.everyone = place.loopback;
    if (!place.loopback) {
      // The cookie is read on the public side only, so a loopback viewer never has a session; the
      // choice of csrf further down relies on that.
      if (const std::optional<std::string> id =
              cookieValue(field(call, "Cookie"), kSessionCookie))
        viewer.session = services->sessions->find(*id, InspectSessions::Clock::now());
    }
    const bool known = viewer.everyone || viewer.session;
    const std::string& rest = call.rest;
    constexpr std::string_view kRequests = "/api/requests/";
    // Files are served without a session, since the login page itself has to load before there is
    // one.
    if (head.method == "GET" && rest.substr(0, 5) != "/api/") {
      answer = staticFile(rest.substr(1));
    } else if (rest == "/api/session" && head.method == "GET") {
      // Without a session the csrf is empty; `authenticated` and `loginNeeded` tell the page
      // whether to show its login.
      std::string csrf = viewer.session ? viewer.session->csrf : "";
      if (place.loopback) csrf = services->loopbackCsrf;
      answer.body = std::string("{\"authenticated\":") + (known ? "true" : "false") +
                    ",\"loginNeeded\":" + (place.loopback ? "false" : "true") +
                    ",\"csrf\":" + jsonString(csrf) + "}";
    } else if (rest == "/api/login" && head.method == "POST") {
      if (place.loopback)
        answer.body = "{\"csrf\":" + jsonString(services->loopbackCsrf) + "}";
      else
        answer = login(*services, call, place, viewer.session);
    } else if (!known) {
      answer = errorAnswer(401, "Unauthorized", "log in first");
    } else if (head.method == "GET" && rest == "/api/requests") {
      answer = requestList(*services, viewer);
    } else if (head.method == "GET" && rest == "/api/har") {
      answer = har(*services, viewer);
    } else if (head.method == "GET" && rest == "/api/events") {
      co_await streamEvents(services, stream, viewer);
      co_return;
    } else if (head.method == "GET" && rest.substr(0, kRequests.size()) == kRequests &&
               rest.find('/', kRequests.size()) == std::string::npos) {
      std::shared_ptr<const CapturedRequest> entry =
          services->capture->find(rest.substr(kRequests.size()));
      if (entry && viewer.sees(entry->owner))
        answer.body = entryJson(*entry);
      else
        answer = errorAnswer(404, "Not Found", "no such request");
    } else if (head.method == "POST") {
      // One check covers every change below. A public viewer has a session by now, so the loopback
      // token is compared for loopback requests alone.
      const std::string& csrf = viewer.session ? viewer.session->csrf : services->loopbackCsrf;
      if (!stateChangeAllowed(csrf, field(call, "X-Inspect-CSRF"), field(call, "Content-Type"))) {
        answer = errorAnswer(403, "Forbidden",
                             "a change needs the X-Inspect-CSRF header and a JSON body");
      } else if (rest == "/api/logout") {
        if (viewer.session) services->sessions->end(viewer.session->id);
        answer = Answer{204, "No Content", std::string(kJson), "", ""};
      } else if (rest.substr(0, kRequests.size()) == kRequests && rest.size() > 7 &&
                 rest.substr(rest.size() - 7) == "/replay") {
        // For "/api/requests/r12/replay" the lengths are 24 - 7 - 14 = 3, which leaves "r12".
        const std::string id =
            rest.substr(kRequests.size(), rest.size() - 7 - kRequests.size());
        answer = replay(*services, viewer, id, call);
      } else {
        answer = errorAnswer(404, "Not Found", "no such action");
      }
    } else {
      answer = errorAnswer(404, "Not Found", "no such page");
    }
  }
  std::string bytes = wire(answer);
  // A HEAD answer keeps its head, with the Content-Length of the body it leaves out. The first
  // blank line is the end of the head, and the 4 keeps that line.
  if (head.method == "HEAD") bytes.resize(bytes.find("\r\n\r\n") + 4);
  (void)co_await stream.writeAll(asio::buffer(bytes));  // its owner ends the stream anyway
}

}  // namespace gateway
