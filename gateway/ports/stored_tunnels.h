// Registered tunnels' control connections kept in the service manager's descriptor store, each
// under a name that carries its record (tunnels/stored_tunnel_name), so that a gateway that
// systemd restarts after a crash serves them again: their clients never see the crash. Built
// only when a service manager is there; the gateway owns it, the client port uses it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/service_manager.h"
#include "core/telemetry.h"
#include "ports/take_over.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnel_record.h"

namespace gateway {

class StoredTunnels {
 public:
  // `manager` must outlive this; `telemetry`'s refusals get what is not kept or taken back.
  StoredTunnels(ServiceManager& manager, std::shared_ptr<Telemetry> telemetry)
      : manager_(manager), telemetry_(std::move(telemetry)) {}
  StoredTunnels(const StoredTunnels&) = delete;
  StoredTunnels& operator=(const StoredTunnels&) = delete;

  // Has the manager keep the tunnel's control connection under `record`'s name until forget();
  // a record too long for a name, or a refused one, is a refusal noted and nothing is kept.
  void keep(Tunnel& tunnel, const TunnelRecord& record);
  // The same with the record of what the tunnel holds now: its name, token, peer and source.
  void keep(Tunnel& tunnel);
  // A tunnel taken over or taken back, which the manager keeps already under `record`'s name
  // when the process that had it kept it: forget() removes it under that name. Nothing is sent,
  // since the manager takes no descriptor from a process that is not yet its main one.
  void remember(const Tunnel& tunnel, const TunnelRecord& record);
  // Has the manager keep every one of `tunnels` again, under the name each is remembered by:
  // once this process is the main one, for those that the previous process did not keep (one of
  // an older version, or one that registered while it handed over). A socket is kept once.
  void keepAgain(const std::vector<std::shared_ptr<Tunnel>>& tunnels);
  // Has the manager close its copy, so that the connection ends when the gateway closes its own.
  void forget(const Tunnel& tunnel);

  // How many tunnels' connections the manager holds now: they outlive this process.
  size_t kept() const { return names_.size(); }

  // The tunnels the manager passed back at start, each handed out once. A descriptor that is not
  // a connected TCP socket, or whose name does not parse, is closed and removed from the store,
  // and noted as a refusal (one log line per cause).
  std::vector<TakenTunnel> takeBack();

 private:
  ServiceManager& manager_;
  std::shared_ptr<Telemetry> telemetry_;
  std::unordered_map<const Tunnel*, std::string> names_;  // what each kept one is stored under
};

}  // namespace gateway
