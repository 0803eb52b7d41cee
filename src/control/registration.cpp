/*
 * Sends one REGISTER line, then reads one answer, or two when the first is PENDING_AUTH, and takes
 * the last one as the verdict. The same reader serves both reads and then moves into the result,
 * because it may already hold bytes that arrived behind the answer, such as an OPEN line sent
 * along with SUCCESS. Failures come back as finished messages, and the gateway's answer is made
 * display-safe before it goes into one.
 */
#include "control/registration.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/colours.h"
#include "common/display_text.h"
#include "common/platform.h"
#include "common/trim.h"
#include "control/web_hosts.h"
#include "protocol/messages.h"

namespace {

constexpr char kReadResponseFailed[] = "Failed to read registration response: ";
constexpr char kReadAfterAuthFailed[] = "Failed to read response after authorization: ";
constexpr char kRegistrationFailed[] = "Registration failed: ";

}  // namespace

std::string authorizationPrompt(const std::string& gatewayAddress, const std::string& sessionId) {
  return std::string("\n") + kYellow +
         "To authorize this tunnel, please visit the following URL in your browser:" + kReset +
         "\n" + kCyanUnderlined + "http://" + authorizationWebHost(gatewayAddress) +
         "/developer-tunnels/auth?session=" + displaySafe(sessionId) + kReset + "\n\n" +
         "Waiting for authorization from website...\n";
}

asio::awaitable<Result<Registration>> registerTunnel(const TunnelConfig& config,
                                                     asio::ip::tcp::socket& control) {
  const std::string request = composeRegister(config.subdomain, config.token);
  // A failed write shows up as a failed read of the answer.
  (void)co_await asio::async_write(
      control, asio::buffer(request), asio::experimental::as_tuple(asio::use_awaitable));

  LineReader reader(control);
  Result<std::string> line = co_await reader.readLine();
  if (!line.ok()) co_return Error{kReadResponseFailed + line.error().text};
  std::string answer(trimLine(line.value()));

  // One PENDING_AUTH is followed and no more: a second one would reach the SUCCESS check below and
  // be reported as a failed registration.
  if (std::optional<std::string> sessionId = pendingAuthId(answer)) {
    writeStdout(authorizationPrompt(config.gatewayAddress, *sessionId));
    Result<std::string> next = co_await reader.readLine();
    if (!next.ok()) co_return Error{kReadAfterAuthFailed + next.error().text};
    answer = std::string(trimLine(next.value()));
  }

  // Anything but SUCCESS with a subdomain ends here, and the message quotes the trimmed answer.
  std::optional<std::string> subdomain = successSubdomain(answer);
  if (!subdomain) {
    co_return Error{std::string(kRed) + kRegistrationFailed + displaySafe(answer) + kReset};
  }
  co_return Registration{std::move(*subdomain), std::move(reader)};
}
