// What each port of the gateway uses, as one small record per port that the gateway fills in
// when it is put together: a port sees the services it uses and no others. Every service is
// shared, so that a connection's task keeps what it uses alive however long it runs; all run on
// the gateway's io_context thread.
#pragma once

#include <functional>
#include <memory>

#include "auth/page_request.h"
#include "cluster/cluster.h"
#include "cluster/name_claims.h"
#include "cluster/node_dial.h"
#include "core/readiness.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "core/telemetry.h"
#include "handover/packet_channel.h"
#include "http2/source_resets.h"
#include "inspect/api.h"
#include "limits/handshake_queue.h"
#include "ports/idle_visitors.h"
#include "tunnels/ready_streams.h"
#include "tunnels/registry.h"
#include "tunnels/stream_opening.h"

namespace gateway {

class StoredTunnels;  // ports/stored_tunnels.h

// The public side's own counters: connections admitted, requests by the class of their answer,
// bytes relayed.
struct VisitorStatistics {
  explicit VisitorStatistics(Telemetry& telemetry);
  Statistic& connections;
  Statistic& requests;
  Statistic& relayedBytes;

  // Counts a request by its answer's status; 0 (no answer head came) counts nothing.
  void countAnswer(int status);
  // The same for one of the gateway's own answers, by the status of its "HTTP/1.1 404 ..." line.
  void countPage(std::string_view answer);
  void countRelayed(uint64_t toLocal, uint64_t toVisitor);
};

// The tunnel clients' port: REGISTER and DATA.
struct ClientPortServices {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Telemetry> telemetry;  // its refusals
  // The tokens accepted now: a reload replaces them whole.
  std::shared_ptr<const TokenDigests> acceptedTokens;
  std::shared_ptr<HandshakeQueue> handshakes;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ReadyStreams> ready;
  std::shared_ptr<NameClaims> names;
  std::shared_ptr<Cluster> cluster;  // null: a gateway of its own
  NodeLink nodeLink;                 // with a cluster: how to pass a data connection on
  std::shared_ptr<HandshakeQueue> passOns;  // with a cluster: those on their way to a node
  // The process this one took over from, while it drains: data connections for the streams it
  // announced go back to it. Null when there is none.
  std::shared_ptr<PacketChannel> previous;
  // Registered tunnels kept in the service manager's store; null without a service manager.
  std::shared_ptr<StoredTunnels> stored{};
};

// The public port, plain and TLS, and the gateway's pages it serves under its own domain.
struct PublicPortServices {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Telemetry> telemetry;  // its refusals
  std::shared_ptr<VisitorStatistics> statistics;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<StreamOpener> opener;
  std::shared_ptr<Cluster> cluster;  // null: a gateway of its own
  NodeLink nodeLink;                 // with a cluster: how to reach the node of a tunnel
  PageServices pages;
  std::shared_ptr<IdleVisitors> idle;  // connections between requests, handed on a handover
  std::shared_ptr<InspectServices> inspector{};  // null: -inspect off
  // HTTP/2 streams reset before their answer, per source address; null: counted per connection
  // alone.
  std::shared_ptr<SourceResets> sourceResets{};
};

// The admin listener, and the health listener that serves its /health alone.
struct AdminPortServices {
  std::shared_ptr<const Settings> settings;  // the head wait
  std::shared_ptr<Telemetry> telemetry;      // what it shows
  std::function<Readiness()> readiness;      // what /health says
  bool showsMetrics = true;                  // false: /health is all it serves
};

// The node-to-node listener.
struct NodePortServices {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Telemetry> telemetry;      // its refusals
  std::shared_ptr<Cluster> cluster;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<StreamOpener> opener;
  std::shared_ptr<HandshakeQueue> unproven;  // connections until their command is proven
  std::chrono::milliseconds proofWait;       // how long a node may take to prove itself
};

}  // namespace gateway
