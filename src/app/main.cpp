// The client's entry point: options, the start-up checks, registration, the status screen and
// the control loop, in that order, on one io_context.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "app/options.h"
#include "app/startup.h"
#include "common/colours.h"
#include "common/log.h"
#include "common/net.h"
#include "common/platform.h"
#include "control/control_loop.h"
#include "control/registration.h"
#include "control/status_screen.h"

namespace {

constexpr char kDisconnected[] = "Disconnected from gateway: ";

asio::awaitable<int> runTunnel(TunnelConfig config) {
  Status probe = co_await probeLocalServer(config.localAddress);
  if (probe) {
    writeStdout(std::string(kRed) + "Error: No local server listening on " + config.localAddress +
                ". Start your server first." + kReset + "\n");
    co_return 1;
  }

  Result<asio::ip::tcp::socket> control = co_await connectGateway(config);
  if (!control.ok()) logFatal("Failed to connect to gateway: " + control.error().text);

  Result<Registration> registration = co_await registerTunnel(config, control.value());
  if (!registration.ok()) logFatal(registration.error().text);
  showStatusScreen(config, registration.value().subdomain);

  Error lost = co_await runControlLoop(config, registration.value().reader);
  logLine(std::string(kRed) + kDisconnected + lost.text + kReset);
  closeQuietly(control.value());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  const std::vector<std::string> line = commandLineArguments(argc, argv);
  const std::string program = line.empty() ? "ombrelian-tunnel" : line.front();
  const std::vector<std::string> args(line.begin() + (line.empty() ? 0 : 1), line.end());

  const FlagSet flags = clientFlags();
  const ParsedFlags parsed = flags.parse(args);
  if (std::optional<int> status = flags.finishParse(parsed, program)) return *status;
  if (parsed.positional.empty()) {
    writeStdout(usageLines());
    return 1;
  }

  TunnelConfig config{parsed.values.at("gateway"), parsed.values.at("subdomain"),
                      parsed.values.at("token"), "localhost:" + parsed.positional.front()};

  asio::io_context context(1);
  int status = 1;
  asio::co_spawn(context, runTunnel(std::move(config)), [&](std::exception_ptr error, int code) {
    status = error ? 1 : code;
    context.stop();  // streams still running are cut off with the program
  });
  context.run();
  // Skip tearing down thousands of streams one by one; the process ends here anyway.
  std::exit(status);
}
