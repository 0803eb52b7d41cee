// The gateway's listeners as an upgrade in place sees them: paused while they are handed over,
// listed for the new process, and the handover socket itself.
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/net.h"
#include "gateway.h"

using asio::ip::tcp;
using asio::local::stream_protocol;

namespace gateway {

namespace {
constexpr char kUpgradeRole[] = "upgrade requests";
}  // namespace

Result<std::shared_ptr<stream_protocol::acceptor>> Gateway::listenForUpgrades(
    asio::io_context& context, const std::string& path, std::vector<TakenListener>& inherited) {
  auto acceptor = std::make_shared<stream_protocol::acceptor>(context);
  asio::error_code ec;
  for (TakenListener& taken : inherited) {
    if (!taken.descriptor.valid() || taken.role != kUpgradeRole || taken.configured != path)
      continue;
    acceptor->assign(stream_protocol(), taken.descriptor.get(), ec);
    if (ec) return Error{"cannot take over the handover socket " + path + ": " + ec.message()};
    (void)taken.descriptor.release();  // the acceptor owns it now
    return acceptor;
  }
  // A socket left by a gateway that ended without removing it would refuse the bind; only the
  // gateway's user can write the folder the operator gave.
  ::unlink(path.c_str());
  acceptor->open(stream_protocol(), ec);
  if (!ec) acceptor->bind(stream_protocol::endpoint(path), ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = asio::error_code(errno, asio::system_category());
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"cannot listen for upgrade requests on " + path + ": " + ec.message()};
  return acceptor;
}

void Gateway::pauseAccepting(bool paused) {
  for (Accepting& listener : accepting_) {
    asio::error_code ignored;
    if (paused) {
      // New connections wait in the kernel's queue for whichever process accepts next.
      listener.acceptor->cancel(ignored);
      continue;
    }
    asio::co_spawn(context_, acceptLoop(listener.acceptor, listener.side, listener.telemetry),
                   asio::detached);
  }
}

std::vector<HandedListener> Gateway::handedListeners() const {
  std::vector<HandedListener> listeners;
  for (const Accepting& listener : accepting_) {
    asio::error_code ec;
    const tcp::endpoint bound = listener.acceptor->local_endpoint(ec);
    if (ec || !listener.acceptor->is_open()) continue;
    listeners.push_back(HandedListener{listener.role, listener.configured, endpointText(bound),
                                       listener.acceptor->native_handle()});
  }
  if (handover_ && handover_->is_open())
    listeners.push_back(
        HandedListener{kUpgradeRole, handoverPath_, handoverPath_, handover_->native_handle()});
  return listeners;
}

}  // namespace gateway
