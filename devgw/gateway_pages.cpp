/*
 * Answers one request to the gateway's own host, then closes the connection. The path is checked
 * before the method, so an unknown path gets 404 whatever the method is. GET and HEAD render the
 * page for the session named in the query; POST first completes the form body, then passes its
 * fields on for the decision.
 */
#include "gateway_pages.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "auth_flow.h"
#include "common/net.h"
#include "deadline.h"
#include "http_head.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sendAndClose(tcp::socket& socket, std::string answer) {
  (void)co_await asio::async_write(socket, asio::buffer(answer), kNoThrow);  // closing anyway
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  closeQuietly(socket);
}

std::string answerOf(const PageAnswer& page) {
  return htmlAnswer(page.status, page.reason, page.html);
}

}  // namespace

asio::awaitable<void> serveGatewayPages(std::shared_ptr<GatewayState> gateway,
                                        tcp::socket& socket, std::string bytes, size_t headSize) {
  const std::string_view head = std::string_view(bytes).substr(0, headSize);
  const RequestLine line = requestLineOf(head);
  const std::string path = line.target.substr(0, line.target.find('?'));
  if (path != kAuthPath) {
    co_await sendAndClose(socket, answerPage(404, "Not Found",
                                             "This gateway serves tunnels on the subdomains of " +
                                                 gateway->options.domain + "."));
    co_return;
  }
  if (line.method == "GET" || line.method == "HEAD") {
    const std::string query =
        line.target.find('?') == std::string::npos ? "" : line.target.substr(line.target.find('?') + 1);
    std::string answer = answerOf(authorizationPage(*gateway, formValue(query, "session")));
    // A HEAD answer keeps the Content-Length of the full page and loses only the body; htmlAnswer
    // writes a blank line, so headEnd finds one.
    if (line.method == "HEAD") answer.resize(*headEnd(answer));
    co_await sendAndClose(socket, std::move(answer));
    co_return;
  }
  if (line.method != "POST") {
    co_await sendAndClose(socket, answerPage(405, "Method Not Allowed", "Use GET or POST."));
    co_return;
  }

  const std::optional<size_t> length = contentLength(head);
  // A missing header counts as 0 and goes on with an empty form; an unreadable one is refused like
  // a form that is too large.
  if (!length || *length > kMaxFormBody) {
    co_await sendAndClose(socket, answerPage(413, "Content Too Large", "The form is too large."));
    co_return;
  }
  // Part of the body may have come with the head: with a length of 50 and 20 bytes here, the read
  // below fills the other 30 from offset 20. Bytes beyond the length are dropped.
  std::string body = bytes.substr(headSize, *length);
  if (body.size() < *length) {
    const size_t have = body.size();
    body.resize(*length);
    // The limit ends with this block, so it covers the body read but not the sending of the
    // answer.
    Deadline limit(socket, gateway->options.headWait);
    auto [ec, n] = co_await asio::async_read(
        socket, asio::buffer(body.data() + have, *length - have), kNoThrow);
    if (ec) {
      closeQuietly(socket);
      co_return;
    }
  }
  const PageAnswer decided = authorizationDecision(*gateway, formValue(body, "session"),
                                                   formValue(body, "form"),
                                                   formValue(body, "action"));
  co_await sendAndClose(socket, answerOf(decided));
}
