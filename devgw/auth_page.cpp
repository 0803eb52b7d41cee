/*
 * Answers the authorization page's GET and POST: an httplib thread takes the parameters from the
 * request, posts the decision to the gateway's executor and blocks until it has a PageAnswer,
 * which send() turns into the response. The handlers thus leave the registry to the gateway's
 * thread. bind() has to succeed before start(), and stop() ends what start() began.
 */
#include "auth_page.h"

#include <httplib.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "common/log.h"
#include "auth_flow.h"

namespace {

constexpr auto kGatewayAnswerLimit = std::chrono::seconds(5);
constexpr char kHtml[] = "text/html; charset=utf-8";

// Runs `work` on the gateway's thread and waits for its result; nothing when the gateway does
// not answer in time or is shutting down.
template <typename T>
std::optional<T> onGatewayThread(asio::any_io_executor executor, std::function<T()> work) {
  // Shared with the posted work, which may finish after the wait below gave up and still needs a
  // place for its result. Calling this on the gateway's own thread would block the very thread
  // that is to run the work.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  asio::post(executor, [promise, work = std::move(work)] { promise->set_value(work()); });
  if (result.wait_for(kGatewayAnswerLimit) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {  // the gateway dropped the work while stopping
    return std::nullopt;
  }
}

// The page holds a session's form token and an Authorize button, so it is kept out of caches and
// frames, and its URL, which names the session, out of Referer headers.
void send(httplib::Response& response, const PageAnswer& answer) {
  response.status = answer.status;
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_content(answer.html, kHtml);
}

}  // namespace

AuthPage::AuthPage(asio::any_io_executor executor, std::shared_ptr<GatewayState> gateway)
    : executor_(std::move(executor)),
      gateway_(std::move(gateway)),
      server_(std::make_unique<httplib::Server>()) {
  // Only SO_REUSEADDR, so that a second gateway on the same port fails instead of sharing it.
  server_->set_payload_max_length(kMaxFormBody);
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server_->Get(kAuthPath, [this](const httplib::Request& request, httplib::Response& response) {
    const std::string session = request.get_param_value("session");
    // The work owns copies of the gateway pointer and the session, as it may run after this
    // handler has returned.
    std::optional<PageAnswer> answer = onGatewayThread<PageAnswer>(
        executor_, [gateway = gateway_, session] { return authorizationPage(*gateway, session); });
    send(response, answer ? *answer : gatewayBusyPage());
  });

  server_->Post(kAuthPath, [this](const httplib::Request& request, httplib::Response& response) {
    // A missing field arrives as an empty string and is left to authorizationDecision to judge.
    const std::string session = request.get_param_value("session");
    const std::string form = request.get_param_value("form");
    const std::string action = request.get_param_value("action");
    std::optional<PageAnswer> answer = onGatewayThread<PageAnswer>(
        executor_, [gateway = gateway_, session, form, action] {
          return authorizationDecision(*gateway, session, form, action);
        });
    // The busy page does not mean that the press was lost: work already posted can still run
    // later.
    send(response, answer ? *answer : gatewayBusyPage());
  });
}

AuthPage::~AuthPage() { stop(); }

Result<int> AuthPage::bind(const std::string& host, int port) {
  // Both ways of binding end in a port or -1: a fixed port that is taken gives -1, and so the
  // error below.
  const int bound = port == 0 ? server_->bind_to_any_port(host)
                              : (server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Error{"address in use or not available"};
  return bound;
}

void AuthPage::start() {
  thread_ = std::thread([server = server_.get()] { (void)server->listen_after_bind(); });
  // A stop() that came before the server runs would be lost and leave the thread serving.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Bounded, so that a server that fails to run does not hang the caller.
  while (!server_->is_running() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AuthPage::stop() {
  // Not joinable before start() and after an earlier stop(), so the destructor may call this
  // again.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}
