// The one way a tunnel takes its name and gives it back: reserved in the registry (a free,
// reserved or kept name, or a generated one), then, on a node of a cluster, claimed in the
// store, where a generated name that another node gave out just now is replaced by another;
// and at the tunnel's end freed, or kept for its token, here and in the store. Used on the
// gateway's io_context thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "cluster/cluster.h"
#include "tunnels/registry.h"
#include "tunnels/tunnel.h"

namespace gateway {

class NameClaims {
 public:
  // `cluster` is null for a gateway of its own. Both must outlive every claim.
  NameClaims(std::shared_ptr<Registry> registry, std::shared_ptr<Cluster> cluster)
      : registry_(std::move(registry)), cluster_(std::move(cluster)) {}

  // Gives the tunnel the name it asked for ("random": a generated one); nothing when it holds
  // tunnel->subdomain now, else why not (and it holds no name).
  asio::awaitable<std::optional<NameRefusal>> claim(std::shared_ptr<Tunnel> tunnel,
                                                    std::string requested);
  // Forgets the ended tunnel: its name freed, or kept for its token, here and in the store.
  void release(const std::shared_ptr<Tunnel>& tunnel);

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Cluster> cluster_;
};

}  // namespace gateway
