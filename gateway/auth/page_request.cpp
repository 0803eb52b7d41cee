/*
 * Answers requests addressed to the gateway itself. Paths other than the authorization page get a
 * 404; GET and HEAD render the page for the session in the query, and POST reads a small form and
 * applies the pressed button through the registry. When the press leaves the tunnel active, the
 * tunnel is tied to the browser's inspector session, and a new session's cookie travels back in
 * the same answer.
 */
#include "auth/page_request.h"

#include "auth/decisions.h"
#include "common/no_throw.h"
#include "http/form.h"
#include "http/pages.h"
#include "inspect/message_view.h"

using asio::ip::tcp;

namespace gateway {

namespace {

std::string answerOf(const PageAnswer& page) {
  return htmlAnswer(page.status, page.reason, page.html);
}

// The browser's inspector session, by its cookie, or a new one; null when the inspector is off.
// `fields` gets the Set-Cookie of a new one.
std::shared_ptr<InspectSession> browserSession(const PageServices& services,
                                               const RequestStart& start, bool secure,
                                               std::string& fields) {
  if (!services.inspectSessions) return nullptr;
  const MessageView head = viewMessage(std::string_view(start.bytes).substr(0, start.headSize), false);
  const auto now = InspectSessions::Clock::now();
  // An id that is absent, or that the session store no longer finds, falls through to a new
  // session; a known one leaves `fields` empty, so no cookie is sent again.
  if (const std::optional<std::string> cookie = headerValue(head.headers, "Cookie")) {
    if (const std::optional<std::string> id = cookieValue(*cookie, kSessionCookie)) {
      if (std::shared_ptr<InspectSession> known = services.inspectSessions->find(*id, now))
        return known;
    }
  }
  std::shared_ptr<InspectSession> made = services.inspectSessions->create(now);
  fields = sessionCookieField(*services.inspectSessions, *made, secure);
  return made;
}

// The answer with more header fields after its status line.
std::string withFields(std::string answer, const std::string& fields) {
  // The fields go in right after the first CRLF: with "HTTP/1.1 200 OK" that is offset 17. They
  // must therefore end in a CRLF of their own.
  if (!fields.empty()) answer.insert(answer.find("\r\n") + 2, fields);
  return answer;
}

}  // namespace

asio::awaitable<std::optional<std::string>> answerGatewayPage(PageServices services,
                                                              VisitorStream& stream,
                                                              std::string& unread,
                                                              RequestStart start) {
  const RequestHead& head = start.framing->requestHead();
  const std::string& target = head.target;
  const size_t question = target.find('?');
  // Without a '?' `question` is npos and the whole target is the path;
  // "/developer-tunnels/auth?session=ab" splits at 23.
  const std::string path = target.substr(0, question);
  if (path != kAuthPath) {
    co_return answerPage(404, "Not Found",
                         "This gateway serves tunnels on the subdomains of " +
                             services.settings->domain + ".");
  }
  const Authorizations auth{*services.registry, services.telemetry->refusals,
                            services.settings->browserWait};
  if (head.method == "GET" || head.method == "HEAD") {
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    std::string answer = answerOf(authorizationPage(auth, formValue(query, "session")));
    // HEAD gets the headers built for GET, up to and including the blank line.
    if (head.method == "HEAD") answer.resize(answer.find("\r\n\r\n") + 4);  // our own page
    co_return answer;
  }
  if (head.method != "POST") co_return answerPage(405, "Method Not Allowed", "Use GET or POST.");

  const uint64_t length = head.contentLength.value_or(0);
  // Checked before any body is read: 4096 bytes pass, 4097 are refused. A missing Content-Length
  // counts as 0.
  if (length > kMaxFormBody)
    co_return answerPage(413, "Content Too Large", "The form is too large.");
  // This view stays valid across the co_await because `start` is held by value in the coroutine.
  const std::string_view cameWithHead = std::string_view(start.bytes).substr(start.headSize);
  std::optional<std::string> body = co_await readRequestBody(
      stream, unread, cameWithHead, static_cast<size_t>(length), services.settings->headWait);
  if (!body) co_return std::nullopt;
  const std::string session = formValue(*body, "session");
  // Looked up before the decision, so that the same tunnel can be examined after it; null when no
  // tunnel waits for this session.
  const std::shared_ptr<Tunnel> waiting = services.registry->waitingTunnel(session);
  std::string answer = answerOf(authorizationDecision(auth, session, formValue(*body, "form"),
                                                      formValue(*body, "action")));
  std::string fields;
  // This press authorized it: its traffic is this browser's, whose session is made only now, so
  // that nobody but a holder of a tunnel's link can make the gateway keep one.
  if (waiting && waiting->active) {
    if (std::shared_ptr<InspectSession> owner =
            browserSession(services, start, stream.isTls(), fields))
      waiting->inspectOwner = browserOwner(owner->id);
  }
  co_return withFields(std::move(answer), fields);
}

}  // namespace gateway
