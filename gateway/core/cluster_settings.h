// How a gateway joins a cluster of nodes that serve one domain together: where the store is,
// what this node is called and where the others reach it, the secret the nodes share, and its
// lease's time. No store: a single gateway, as ever.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace gateway {

struct ClusterSettings {
  std::vector<std::string> etcdEndpoints;  // host:port each; empty: no cluster
  std::string nodeName;                    // a DNS label, unique in the cluster
  std::string nodeAddress;                 // host:port where other nodes reach nodeListen
  std::string nodeListen;                  // the node-to-node listener
  std::string nodeSecret;                  // shared by every node; never logged
  std::string etcdUser;                    // empty: the store has authentication off
  std::string etcdPassword;                // never logged
  std::chrono::seconds leaseTtl{6};        // the node's names lapse this long after it is gone

  bool enabled() const { return !etcdEndpoints.empty(); }
};

}  // namespace gateway
