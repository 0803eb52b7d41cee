// The gateway's entry point: its command line, its listeners, then serving until an interrupt or
// a termination signal, which stops the listeners and ends every tunnel, or until it handed
// everything to a new binary (-upgrade) and drained. With -upgrade it only asks the gateway that
// listens there to upgrade.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>

#include "cluster/cluster.h"
#include "command_line.h"
#include "common/log.h"
#include "common/platform.h"
#include "gateway.h"
#include "handover/packet_channel.h"
#include "handover/upgrade_request.h"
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
// The hidden option with which a running gateway starts the binary that takes over from it:
// the descriptor of its end of the handover socket.
constexpr char kTakeOverFlag[] = "-take-over-fd";
// The command waits this long for the running gateway, which bounds the take-over itself.
constexpr auto kUpgradeAnswerWait = std::chrono::seconds(60);

// Where the gateway learns that another process serves everything it handed over; the service
// manager is told it as its main pid next.
void newProcessServes(pid_t pid) {
  logLine("upgrade: pid " + std::to_string(pid) + " is the gateway from now on");
}

// The upgrade command: asks the gateway at `path` to start this binary with `options`; when no
// gateway listens there, sends SIGHUP to `hangUpPid` instead (0: none), the reload of files
// that an older gateway, or one without -handover, knows.
int requestUpgradeAt(const std::string& path, const std::vector<std::string>& options,
                     pid_t hangUpPid) {
  Result<std::string> binary = gateway::ownBinary();
  if (!binary.ok()) {
    writeStderr("upgrade: " + binary.error().text + "\n");
    return 1;
  }
  Result<gateway::UpgradeAnswer> answer =
      gateway::requestUpgrade(path, binary.value(), options, kUpgradeAnswerWait);
  if (!answer.ok()) {
    writeStderr("upgrade: " + answer.error().text + "\n");
    return 1;
  }
  if (!answer.value().reached && hangUpPid > 0) {
    if (::kill(hangUpPid, SIGHUP) != 0) {
      writeStderr("upgrade: " + answer.value().text + "; SIGHUP to pid " +
                  std::to_string(hangUpPid) + " failed: " + std::strerror(errno) + "\n");
      return 1;
    }
    writeStdout("no gateway takes upgrades at " + path + ": sent SIGHUP to pid " +
                std::to_string(hangUpPid) + ", which reloads its files with its old options\n");
    return 0;
  }
  if (!answer.value().reached) {
    writeStderr("upgrade: " + answer.value().text + "\n");
    return 1;
  }
  if (!answer.value().upgraded) {
    writeStderr("upgrade failed: " + answer.value().text + "\n");
    return 1;
  }
  writeStdout(answer.value().text + "\n");
  return 0;
}

// The options without "-upgrade PATH" and "-upgrade-or-hangup PID" (in any of the flag set's
// spellings): those are the command's, not the new process's.
std::vector<std::string> withoutUpgrade(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool skipped = false;
    for (const std::string flag : {"upgrade", "upgrade-or-hangup"}) {
      if (arg == "-" + flag || arg == "--" + flag) {
        ++i;
        skipped = true;
      } else if (arg.rfind("-" + flag + "=", 0) == 0 || arg.rfind("--" + flag + "=", 0) == 0) {
        skipped = true;
      }
      if (skipped) break;
    }
    if (!skipped) rest.push_back(arg);
  }
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  const std::vector<std::string> line = commandLineArguments(argc, argv);
  const std::string program = line.empty() ? "ombrelian-gateway" : line.front();
  std::vector<std::string> args(line.begin() + (line.empty() ? 0 : 1), line.end());
  std::optional<gateway::UniqueFd> takeOver;
  if (args.size() >= 2 && args[0] == kTakeOverFlag) {
    // Only a descriptor past the standard three can be the handover socket.
    const int fd = std::atoi(args[1].c_str());
    if (fd <= STDERR_FILENO) {
      writeStderr(std::string(kTakeOverFlag) + " must name an inherited descriptor\n");
      return 2;
    }
    takeOver.emplace(fd);
    args.erase(args.begin(), args.begin() + 2);
  }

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
  const std::string& hangUpText = parsed.values.at("upgrade-or-hangup");
  const long hangUpPid = std::atol(hangUpText.c_str());
  if (!hangUpText.empty() && (hangUpPid <= 1 || std::to_string(hangUpPid) != hangUpText ||
                          parsed.values.at("upgrade").empty())) {
    writeStderr("-upgrade-or-hangup wants the running gateway's pid, with -upgrade\n");
    return 2;
  }
  if (const std::string& path = parsed.values.at("upgrade"); !path.empty() && !takeOver)
    return requestUpgradeAt(path, withoutUpgrade(args), static_cast<pid_t>(hangUpPid));
  Result<gateway::Settings> settings =
      gateway::settingsFrom(parsed, gateway::descriptorLimit());
  if (!settings.ok()) {
    writeStderr(settings.error().text + "\n");
    if (takeOver) {
      // The running gateway relays the refusal to the upgrade command.
      (void)gateway::sendMessageNow(
          takeOver->get(), gateway::Message{gateway::MessageKind::kRefused, {settings.error().text}});
    }
    return 2;
  }

  gateway::ServiceManager manager;
  asio::io_context context(1);
  gateway::Gateway server(context, std::move(settings.value()), &manager);
  int exitStatus = 0;
  if (takeOver) {
    asio::co_spawn(context, server.takeOver(std::move(*takeOver)),
                   [&](std::exception_ptr, Status taken) {
                     if (!taken) {
                       logLine(server.listeningLine());
                       manager.ready(server.listeningLine());
                       return;
                     }
                     writeStderr(program + ": " + taken->text + "\n");
                     exitStatus = 1;
                     context.stop();
                   });
  } else {
    if (Status started = server.start()) {
      writeStderr(program + ": " + started->text + "\n");
      return 1;
    }
    logLine(server.listeningLine());
    manager.ready(server.listeningLine());
  }
  server.onHandedOver([&manager](pid_t pid) {
    newProcessServes(pid);
    manager.mainPid(pid);
  });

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
  server.onDrained([&] {
    hangUp.cancel();
    signals.cancel();
    context.stop();
  });
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    manager.stopping();
    const size_t tunnels = server.registry().tunnelCount();
    const size_t stored = server.tunnelsInStore();
    server.stop();
    hangUp.cancel();
    settle.cancel();
    server.registry().closeAll();
    // Closing this process's copy ends no connection that the service manager holds too: a stop
    // ends those, a restart hands them to the next process.
    if (stored == 0)
      logLine("stopping: " + std::to_string(tunnels) + " tunnels ended");
    else
      logLine("stopping: " + std::to_string(tunnels) + " tunnels, " + std::to_string(stored) +
              " of them kept in the service manager's store: a stop ends them, a restart takes "
              "them back");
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
  std::exit(exitStatus);
}
