// The gateway's entry point: options, the three listeners, then serving until an interrupt or a
// termination signal, which stops the listeners and ends every tunnel.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>

#include "common/log.h"
#include "common/platform.h"
#include "gateway.h"
#include "connection_limits.h"
#include "options.h"

namespace {
constexpr char kAbout[] =
    "ombrelian-devgw: a tunnel gateway, on this machine for trying the tunnel client or on a\n"
    "public host. Clients connect to -listen; public URLs are\n"
    "http://<subdomain>.<domain>:<public port>/.\n";
}  // namespace

// Exit statuses: 0 after the help text, 2 for a command line that cannot be used, 1 when the
// gateway fails to start.
int main(int argc, char** argv) {
  prepareProcess();
  const std::string program = argc > 0 ? argv[0] : "ombrelian-devgw";
  // Skips the program name. With argc 3 this takes argv[1] and argv[2]; with argc 0 both ends are
  // argv and the list is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const FlagSet flags = gatewayFlags();
  const ParsedFlags parsed = flags.parse(args);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::kHelp:
      writeStderr(kAbout + flags.helpListing(program));
      return 0;
    case ParsedFlags::Outcome::kError:
      writeStderr(parsed.message + "\n" + flags.helpListing(program));
      return 2;
    case ParsedFlags::Outcome::kParsed:
      break;
  }
  if (!parsed.positional.empty()) {
    writeStderr("unexpected argument: " + parsed.positional.front() + "\n" +
                flags.helpListing(program));
    return 2;
  }
  Result<GatewayOptions> options = optionsFrom(parsed, descriptorLimit());
  if (!options.ok()) {
    writeStderr(options.error().text + "\n");
    return 2;
  }

  // The hint 1 tells asio that one thread runs this context; the run() below is that thread, so
  // handlers take turns and never overlap.
  asio::io_context context(1);
  Gateway gateway(context, std::move(options.value()));
  // A Status converts to true when it holds an error.
  if (Status started = gateway.start()) {
    writeStderr(program + ": " + started->text + "\n");
    return 1;
  }
  logLine(gateway.listeningLine());

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    // An error here means the wait was cancelled and no signal came.
    if (ec) return;
    // Counted before closeAll(), so the log line reports the tunnels open when the signal arrived.
    const size_t tunnels = gateway.state().registry.tunnelCount();
    gateway.stop();
    gateway.state().registry.closeAll();
    logLine("stopping: " + std::to_string(tunnels) + " tunnels ended");
    // Makes run() return without waiting for coroutines that are still suspended.
    context.stop();
  });
  context.run();
  // After a signal this is the second stop(), as the handler has already called it.
  gateway.stop();
  // Streams still running are cut off with the process.
  std::exit(0);
}
