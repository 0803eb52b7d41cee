#include "auth_page.h"

#include <httplib.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "common/log.h"
#include "http_head.h"

namespace {

constexpr char kAuthPath[] = "/developer-tunnels/auth";
constexpr auto kGatewayAnswerLimit = std::chrono::seconds(5);
constexpr char kHtml[] = "text/html; charset=utf-8";

// Runs `work` on the gateway's thread and waits for its result; nothing when the gateway does
// not answer in time or is shutting down.
template <typename T>
std::optional<T> onGatewayThread(asio::any_io_executor executor, std::function<T()> work) {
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

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
         "</title>\n<style>body{font-family:sans-serif;max-width:36em;margin:3em auto}"
         "button{font-size:1.2em;padding:.4em 1.2em}</style></head>\n<body>\n<h1>" +
         htmlEscape(title) + "</h1>\n" + body + "</body></html>\n";
}

void unknownSession(httplib::Response& response) {
  response.status = 404;
  response.set_content(page("Unknown authorization link",
                            "<p>No tunnel waits for this link. It may have been used already, "
                            "or its client has gone.</p>\n"),
                       kHtml);
}

void gatewayBusy(httplib::Response& response) {
  response.status = 503;
  response.set_content(page("Gateway busy", "<p>Try again in a moment.</p>\n"), kHtml);
}

}  // namespace

AuthPage::AuthPage(asio::any_io_executor executor, std::shared_ptr<GatewayState> gateway)
    : executor_(std::move(executor)),
      gateway_(std::move(gateway)),
      server_(std::make_unique<httplib::Server>()) {
  // Only SO_REUSEADDR, so that a second gateway on the same port fails instead of sharing it.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server_->Get(kAuthPath, [this](const httplib::Request& request, httplib::Response& response) {
    const std::string session = request.get_param_value("session");
    std::optional<std::optional<std::string>> subdomain = onGatewayThread<std::optional<std::string>>(
        executor_, [gateway = gateway_, session] {
          return gateway->registry.sessionSubdomain(session);
        });
    if (!subdomain) return gatewayBusy(response);
    if (!*subdomain) return unknownSession(response);
    response.set_content(
        page("Authorize tunnel",
             "<p>A tunnel client asks for the subdomain <strong id=\"subdomain\">" +
                 htmlEscape(**subdomain) +
                 "</strong>.</p>\n<form method=\"post\" action=\"" + kAuthPath +
                 "\">\n<input type=\"hidden\" name=\"session\" value=\"" + htmlEscape(session) +
                 "\">\n<button type=\"submit\" id=\"authorize\">Authorize</button>\n</form>\n"),
        kHtml);
  });

  server_->Post(kAuthPath, [this](const httplib::Request& request, httplib::Response& response) {
    const std::string session = request.get_param_value("session");
    std::optional<std::optional<std::string>> authorized =
        onGatewayThread<std::optional<std::string>>(
            executor_, [gateway = gateway_, session]() -> std::optional<std::string> {
              std::optional<std::string> subdomain = gateway->registry.sessionSubdomain(session);
              if (!subdomain || !gateway->registry.authorize(session)) return std::nullopt;
              logLine("tunnel " + *subdomain + " authorized in the browser");
              return subdomain;
            });
    if (!authorized) return gatewayBusy(response);
    if (!*authorized) return unknownSession(response);
    response.set_content(page("Tunnel authorized",
                              "<p id=\"done\">The tunnel <strong>" + htmlEscape(**authorized) +
                                  "</strong> is registered. You can close this page.</p>\n"),
                         kHtml);
  });
}

AuthPage::~AuthPage() { stop(); }

Result<int> AuthPage::bind(const std::string& host, int port) {
  const int bound = port == 0 ? server_->bind_to_any_port(host)
                              : (server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Error{"address in use or not available"};
  return bound;
}

void AuthPage::start() {
  thread_ = std::thread([server = server_.get()] { (void)server->listen_after_bind(); });
  // A stop() that came before the server runs would be lost and leave the thread serving.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AuthPage::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}
