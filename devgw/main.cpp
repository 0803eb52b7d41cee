// The development gateway's entry point: options, the three listeners, then serving until an
// interrupt or a termination signal.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>

#include "common/log.h"
#include "common/platform.h"
#include "gateway.h"
#include "options.h"

namespace {
constexpr char kAbout[] =
    "ombrelian-devgw: a tunnel gateway on this machine, for trying and testing the tunnel client.\n"
    "Clients connect to -listen; public URLs are http://<subdomain>.localhost:<public port>/.\n";
}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  const std::vector<std::string> line = commandLineArguments(argc, argv);
  const std::string program = line.empty() ? "ombrelian-devgw" : line.front();
  const std::vector<std::string> args(line.begin() + (line.empty() ? 0 : 1), line.end());

  const FlagSet flags = gatewayFlags();
  const ParsedFlags parsed = flags.parse(args);
  if (std::optional<int> status = flags.finishParse(parsed, program, kAbout)) return *status;
  if (!parsed.positional.empty()) {
    writeStderr("unexpected argument: " + parsed.positional.front() + "\n" +
                flags.helpListing(program));
    return 2;
  }
  Result<GatewayOptions> options = optionsFrom(parsed);
  if (!options.ok()) {
    writeStderr(options.error().text + "\n");
    return 2;
  }

  asio::io_context context(1);
  Gateway gateway(context, std::move(options.value()));
  if (Status started = gateway.start()) {
    writeStderr(program + ": " + started->text + "\n");
    return 1;
  }
  logLine(gateway.listeningLine());

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    logLine("stopping");
    gateway.stop();
    context.stop();
  });
  context.run();
  gateway.stop();
  // Streams still running are cut off with the process.
  std::exit(0);
}
