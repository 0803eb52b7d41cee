/*
 * Takes a tunnel's name in the registry first and then, in a cluster, in the store, undoing the
 * registry's part when the store's claim is refused; giving it back goes through both again.
 */
#include "cluster/name_claims.h"

namespace gateway {

namespace {

// A few tries for a generated name, which another node may have given out just now.
constexpr int kGeneratedNameTries = 4;
constexpr char kGeneratedName[] = "random";

}  // namespace

asio::awaitable<std::optional<NameRefusal>> NameClaims::claim(std::shared_ptr<Tunnel> tunnel,
                                                              std::string requested) {
  std::optional<NameRefusal> local = registry_->reserve(tunnel, requested);
  if (local || !cluster_) co_return local;
  for (int attempt = 1;; ++attempt) {
    std::optional<NameRefusal> refusal = co_await cluster_->claimName(tunnel);
    if (!refusal) co_return std::nullopt;
    registry_->unreserve(tunnel);
    // Another generated name helps only when this one is held elsewhere; without a usable store it
    // would fail as well. The fourth refusal is returned as it is.
    const bool taken = refusal->cause != Refusal::kClusterStore;
    if (requested != kGeneratedName || !taken || attempt >= kGeneratedNameTries)
      co_return refusal;
    if (std::optional<NameRefusal> again = registry_->reserve(tunnel, requested)) co_return again;
  }
}

void NameClaims::release(const std::shared_ptr<Tunnel>& tunnel) {
  if (cluster_) cluster_->releaseName(tunnel);
  registry_->remove(tunnel);
}

}  // namespace gateway
