// The gateway's settings, as its command line gives them: where it listens, the domain that
// tunnels live under, who may register, how public connections are carried, and its limits.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cluster_settings.h"

namespace gateway {

// Lower-case name → the token that alone may take it (tunnels/reserved_names reads the file).
// Tokens are kept in memory only, never logged or shown.
using ReservedNames = std::unordered_map<std::string, std::string>;

// Where the accepted tokens and the reserved names come from: read at start and again on SIGHUP
// (tunnels/credentials reads them).
struct CredentialSources {
  std::vector<std::string> tokens;  // -tokens, never logged
  std::string tokensFile;           // -tokens-file; empty: none
  std::string reservedNamesFile;    // -reserved-names; empty: none
};

struct Settings {
  std::string controlAddress = "127.0.0.1:8081";  // control and data connections
  std::string publicAddress = "127.0.0.1:8080";   // public HTTP
  std::string webAddress = "127.0.0.1:3000";      // the authorization page
  std::string adminAddress;                       // metrics for operators; empty: none
  std::string healthAddress;                      // a front's health check; empty: none
  std::string domain = "localhost";               // tunnels are <subdomain>.<domain>; lower case
  bool browserAuthorization = false;              // tunnels without an accepted token wait
  bool tokenRequired = false;                     // only tunnels with an accepted token register
  std::chrono::milliseconds browserWait{600000};  // how long a tunnel waits for the browser
  // As read at start; what the gateway goes by is its live copy, replaced on each reload.
  ReservedNames reservedNames;                    // names only their token may take
  std::chrono::milliseconds nameGrace{60000};     // a tokened tunnel's name kept after its end
  // Each HTTP request on a public connection gets its own stream; else the requests of a
  // connection to one tunnel share one.
  bool streamPerRequest = true;
  std::vector<std::string> tokens;                // accepted tokens at start, never logged
  CredentialSources credentialSources;            // what a reload reads again
  // Fronts whose PROXY header (version 1 or 2) gives the visitor's address on the public side.
  std::vector<asio::ip::address> trustedProxies;
  // Fronts whose PROXY header gives the tunnel client's address on the client port.
  std::vector<asio::ip::address> trustedClientProxies;
  // Requests passed on get X-Forwarded-Proto, -Host, -For, X-Real-IP and Forwarded from the
  // gateway, and no field of that family of the visitor's own.
  bool forwardedHeaders = true;
  // The public TLS side: where it listens (none: no TLS) and its certificates, one pair or a
  // folder of pairs chosen by name.
  std::string publicTlsAddress;
  std::string tlsCert, tlsKey, tlsDir;
  bool http2 = true;  // the public TLS side offers h2 in ALPN beside http/1.1
  std::chrono::milliseconds dataWait{10000};      // how long a public request waits for DATA
  std::chrono::milliseconds headWait{30000};      // how long a connection may take to say what it is
  std::chrono::milliseconds bodyIdle{60000};      // how long a request body may move no byte
  std::chrono::milliseconds answerIdle{60000};    // how long a visitor may take no answer byte
  std::chrono::milliseconds relayIdle{3600000};   // how long a raw relay may move no byte
  std::chrono::milliseconds readyAge{4000};       // how long a ready stream may wait unused
  // Where the upgrade command asks this gateway to hand over to a new binary (a Unix socket);
  // empty: it cannot be upgraded in place.
  std::string handoverPath;
  std::chrono::milliseconds drainWait{30000};     // how long a handed-over gateway lets work finish

  // Limits against a public that sends too much or too little; every count but readyStreams is
  // at least 1.
  size_t maxPublic = 384;           // public connections at once
  size_t maxPublicPerAddress = 64;  // of them from one source address
  size_t maxHandshakes = 64;        // client-port connections before their first line
  size_t maxTunnels = 128;          // registered or waiting for the browser
  size_t maxTunnelsPerAddress = 16;  // of them from one source address (IPv6: one /64)
  size_t maxWaitingStreams = 32;    // per tunnel: public requests waiting for their data connection
  size_t maxQueuedRequests = 256;  // per tunnel: requests past maxWaitingStreams queued for a turn
  size_t maxQueuedOpens = 256;      // per tunnel: OPEN lines its client has not taken yet
  size_t readyStreams = 8;          // per tunnel in use: streams announced ahead of demand (or 0)
  size_t maxReadyStreams = 64;      // ready streams across all tunnels

  ClusterSettings cluster;  // a node of a cluster, or (empty) a gateway of its own
};

}  // namespace gateway
