// The gateway's entry point: its command line, its listeners, then serving until an interrupt or
// a termination signal, which stops the listeners and ends every tunnel.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdlib>
#include <functional>

#include "cluster/cluster.h"
#include "command_line.h"
#include "common/log.h"
#include "common/platform.h"
#include "gateway.h"
#include "tunnels/registry.h"
#include "core/descriptors.h"
#include "core/service_manager.h"

namespace {
constexpr char kAbout[] =
    "ombrelian-gateway: a tunnel gateway, on this machine for trying the tunnel client or on a\n"
    "public host. Clients connect to -listen; public URLs are\n"
    "http://<subdomain>.<domain>:<public port>/, and https:// on -public-tls.\n"
    "SIGHUP reads -tokens-file, -reserved-names and the TLS certificates again; SIGTERM ends\n"
    "every tunnel and exits. -version alone prints the gateway's version.\n";
// A reload starts this long after the SIGHUP that asks for it.
constexpr auto kHangUpSettle = std::chrono::milliseconds(100);
}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  const std::vector<std::string> line = commandLineArguments(argc, argv);
  const std::string program = line.empty() ? "ombrelian-gateway" : line.front();
  const std::vector<std::string> args(line.begin() + (line.empty() ? 0 : 1), line.end());

  if (args.size() == 1 && (args.front() == "-version" || args.front() == "--version")) {
    writeStdout(std::string("ombrelian-gateway ") + GATEWAY_VERSION + "\n");
    return 0;
  }
  const FlagSet flags = gateway::gatewayFlags();
  const ParsedFlags parsed = flags.parse(args);
  if (std::optional<int> status = flags.finishParse(parsed, program, kAbout)) return *status;
  if (!parsed.positional.empty()) {
    writeStderr("unexpected argument: " + parsed.positional.front() + "\n" +
                flags.helpListing(program));
    return 2;
  }
  Result<gateway::Settings> settings =
      gateway::settingsFrom(parsed, gateway::descriptorLimit());
  if (!settings.ok()) {
    writeStderr(settings.error().text + "\n");
    return 2;
  }

  gateway::ServiceManager manager;
  asio::io_context context(1);
  gateway::Gateway server(context, std::move(settings.value()), &manager);
  if (Status started = server.start()) {
    writeStderr(program + ": " + started->text + "\n");
    return 1;
  }
  logLine(server.listeningLine());
  manager.ready(server.listeningLine());

  // SIGHUP reads the tokens and the reserved names again, and the TLS certificates (the TLS
  // side listens for it itself); it must not end the gateway, as its default action would. The
  // signals that come while a reload waits to start are that one reload, so that a burst of
  // them reads each file once.
  asio::signal_set hangUp(context, SIGHUP);
  asio::steady_timer settle(context);
  bool reloadDue = false;
  std::function<void(const asio::error_code&, int)> onHangUp = [&](const asio::error_code& ec,
                                                                   int) {
    if (ec) return;
    if (!reloadDue) {
      reloadDue = true;
      settle.expires_after(kHangUpSettle);
      settle.async_wait([&](const asio::error_code& cancelled) {
        reloadDue = false;
        if (cancelled) return;
        manager.reloading();
        if (!server.tls()) logLine("SIGHUP: no TLS certificates to reload");
        logLine(server.reloadCredentials());
        manager.ready(server.listeningLine());
      });
    }
    hangUp.async_wait(onHangUp);
  };
  hangUp.async_wait(onHangUp);
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    manager.stopping();
    const size_t tunnels = server.registry().tunnelCount();
    server.stop();
    hangUp.cancel();
    settle.cancel();
    server.registry().closeAll();
    logLine("stopping: " + std::to_string(tunnels) + " tunnels ended");
    if (std::shared_ptr<gateway::Cluster> cluster = server.cluster()) {
      // Giving the lease back frees this node's names at once; its call is bounded in time.
      asio::co_spawn(context, [cluster, &context]() -> asio::awaitable<void> {
        co_await cluster->stop();
        context.stop();
      }, asio::detached);
      return;
    }
    context.stop();
  });
  context.run();
  server.stop();
  // Streams still running are cut off with the process.
  std::exit(0);
}
