/*
 * Declares the gateway's flags and builds its Settings from their parsed values. Two tables, one
 * of limits and one of durations, drive both halves: gatewayFlags defines a flag from each row,
 * and settingsFrom reads that flag back and stores it through the row's member pointer. The other
 * flags are written out by hand in both functions, so their names must agree. settingsFrom stops
 * at the first value it refuses and returns that error instead of settings; on the way it loads
 * the credentials, and the cluster flags come last.
 */
#include "command_line.h"

#include <algorithm>

#include "ports/admin_address.h"
#include "cluster_flags.h"
#include "common/trim.h"
#include "core/durations.h"
#include "tunnels/names.h"
#include "tunnels/credentials.h"

namespace gateway {

namespace {

// Splits "a,b,,c" into its non-empty, trimmed parts.
void addTokens(std::string_view list, char separator, std::vector<std::string>& into) {
  // When no separator is left, end is list.size() and start lands one past it, which ends the
  // loop. An empty list still makes one pass, whose empty token is dropped.
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(separator, start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view token = trimLine(list.substr(start, end - start));
    // The token is only a view into `list`; emplace_back makes a string of its own, which outlives
    // the flag's text.
    if (!token.empty()) into.emplace_back(token);
    start = end + 1;
  }
}

// One row for each flag that takes a count. The default is text as a user would type it and goes
// through limitValue like any other, so it must be a value that function accepts for the row. The
// member pointer lets one loop fill a different field for each row.
struct Limit {
  const char* flag;
  size_t Settings::*field;
  const char* defaultValue;
  // For "auto": the share of the descriptor limit, between a floor and a ceiling.
  size_t numerator, denominator, floor, ceiling;
  const char* help;
  // Rows that leave this out refuse 0. Where it is true, only the exact text 0 is taken: 00 is
  // still refused.
  bool zeroAllowed = false;
};

// A denominator of 1 marks a row without auto, whose numerator, floor and ceiling are then not
// read. With 1024 descriptors the auto rows give 384 public connections, 64 handshakes, 128
// tunnels and 64 ready streams.
const Limit kLimits[] = {
    {"max-public", &Settings::maxPublic, "auto", 3, 8, 8, 512,
     "Most public connections at once; past it, new ones get a 503 page at once. auto: 3/8 of "
     "the open-file limit (each may hold a data connection too), at most 512; each can hold "
     "up to 64 KiB of a request head"},
    {"max-public-per-address", &Settings::maxPublicPerAddress, "64", 0, 1, 0, 0,
     "Most public connections at once from one source address (IPv6: one /64; behind a "
     "-trusted-proxy front, the visitor's address); past it, a 503 page"},
    {"max-handshakes", &Settings::maxHandshakes, "auto", 1, 16, 8, 256,
     "Most connections on -listen that have not yet sent their first line; past it, the one "
     "that has waited longest of the source address holding the most is closed to make room. "
     "With -cluster-etcd, as many data connections at once may be on their way to the node "
     "that announced their stream, bounded the same way. "
     "auto: 1/16 of the open-file limit, at most 256"},
    {"max-tunnels", &Settings::maxTunnels, "auto", 1, 8, 4, 1024,
     "Most tunnels at once, registered or waiting for the browser; past it, REGISTER is "
     "refused. auto: 1/8 of the open-file limit, at most 1024"},
    {"max-tunnels-per-address", &Settings::maxTunnelsPerAddress, "16", 0, 1, 0, 0,
     "Most tunnels at once from one source address (IPv6: one /64), registered or waiting for "
     "the browser; past it, REGISTER is refused"},
    {"max-waiting-streams", &Settings::maxWaitingStreams, "32", 0, 1, 0, 0,
     "Most public requests of one tunnel waiting for their data connection; past it, requests "
     "queue for their turn while the tunnel's client opens data connections, and get a 503 page "
     "once it leaves one unopened for the data wait"},
    {"max-queued-requests", &Settings::maxQueuedRequests, "256", 0, 1, 0, 0,
     "Most public requests of one tunnel queued past -max-waiting-streams; past it, a 503 page"},
    {"max-queued-opens", &Settings::maxQueuedOpens, "256", 0, 1, 0, 0,
     "Most OPEN lines queued for one tunnel's client; a client that stops reading its control "
     "connection loses its tunnel when it reaches this"},
    {"ready-streams", &Settings::readyStreams, "16", 0, 1, 0, 0,
     "Most streams announced ahead of demand for one tunnel in use, so that its client's "
     "connections to the local server and to the gateway are up when a request comes, which "
     "then costs one round trip; a tunnel gets more of them while its requests find none ready, "
     "and none once nobody visits it; 0: none",
     true},
    {"max-ready-streams", &Settings::maxReadyStreams, "auto", 1, 16, 8, 256,
     "Most ready streams across all tunnels (each holds a data connection). auto: 1/16 of the "
     "open-file limit, at most 256"},
};

// One row for each duration flag except the cluster's lease-ttl. The upper bound of 24h is not in
// the row: it comes from parseDuration.
struct Wait {
  const char* flag;
  std::chrono::milliseconds Settings::*field;
  const char* defaultValue;
  bool zeroAllowed;
  const char* help;
};

// Only name-grace takes 0, to which its help gives a meaning. Flag and member are matched by
// nothing but their place in a row, so a row must be changed as a whole.
const Wait kWaits[] = {
    {"browser-wait", &Settings::browserWait, "10m", false,
     "How long a tunnel waits for the browser (-authorize browser), as 90s, 10m or 1h; past "
     "it, its client is refused and its subdomain is free"},
    {"name-grace", &Settings::nameGrace, "60s", true,
     "How long the subdomain of a tunnel that registered with an accepted token stays kept for "
     "that token after the tunnel ends, so that only the same client gets it back; 0: freed at "
     "once, as for tunnels without a token"},
    {"body-idle", &Settings::bodyIdle, "60s", false,
     "How long a public request's body may move no byte; past it, its stream is reset and "
     "the connection closed"},
    {"answer-idle", &Settings::answerIdle, "60s", false,
     "How long a visitor may take no byte of an answer that waits for it; past it, the stream "
     "is ended, the local server's connection closed and the visitor's reset"},
    {"relay-idle", &Settings::relayIdle, "1h", false,
     "How long a WebSocket or CONNECT stream may move no byte either way; past it, it is ended"},
    {"drain-wait", &Settings::drainWait, "30s", false,
     "How long a gateway that handed its work to a new binary (-upgrade) lets the requests, "
     "WebSockets and CONNECT relays it was carrying finish before it exits and cuts the rest"},
    {"ready-age", &Settings::readyAge, "4s", false,
     "How long a ready stream may wait for a request; past it, it is ended unused, and its "
     "client's idle connection to the local server with it, before local servers close such "
     "connections themselves (the shortest common limits are a few seconds)"},
};

// Has seven digits, which is why limitValue takes at most seven characters; the two have to change
// together.
constexpr size_t kMostOfALimit = 1000000;

// Turns one limit's text into a number: 0 where the row allows it, a share of `descriptors` for
// auto, otherwise a plain decimal from 1 to 1000000. Signs, blanks and units are refused, since
// each character must be a digit.
Result<size_t> limitValue(const Limit& limit, const std::string& text, size_t descriptors) {
  if (text == "0" && limit.zeroAllowed) return size_t{0};
  // On a row without a share, auto falls through to the digit check and fails there, with a
  // message that does not offer it.
  if (text == "auto" && limit.denominator != 1) {
    // Multiplied before dividing, because 3 / 8 alone would be 0 in integers: for max-public, 1000
    // descriptors give 3000 / 8 = 375.
    const size_t share = descriptors * limit.numerator / limit.denominator;
    // The floor wins on small limits and the ceiling on large ones: max-public gets 8 from 16
    // descriptors (share 6) and 512 from 65536 (share 24576). std::clamp needs the floor to be no
    // greater than the ceiling, so each auto row must keep to that.
    return std::clamp(share, limit.floor, limit.ceiling);
  }
  size_t value = 0;
  bool ok = !text.empty() && text.size() <= 7;
  // A longer text has already made ok false, so a value that wraps around in this loop is not
  // used, and wrapping is well defined for size_t.
  for (const char c : text) {
    if (c < '0' || c > '9') ok = false;
    else value = value * 10 + static_cast<size_t>(c - '0');
  }
  // Leading zeros pass within the seven characters, so 0000064 is 64. 1000001 has seven digits as
  // well and is caught by the last test.
  if (!ok || value == 0 || value > kMostOfALimit) {
    // No row has both auto and a permitted 0, so three wordings cover them all.
    const std::string accepted = limit.denominator != 1 ? "a positive number or auto"
                                 : limit.zeroAllowed    ? "a number"
                                                        : "a positive number";
    return Error{std::string("-") + limit.flag + " must be " + accepted + ", not \"" + text + "\""};
  }
  return value;
}

// -public-tls and where its certificates come from: one pair or a folder, never both.
[[nodiscard]] Status readTlsSettings(const ParsedFlags& parsed, Settings& settings) {
  // Stored before they are checked, since the caller drops the whole Settings on an error. Only
  // the combination of flags is judged here; the files are not opened.
  settings.publicTlsAddress = parsed.values.at("public-tls");
  settings.tlsCert = parsed.values.at("tls-cert");
  settings.tlsKey = parsed.values.at("tls-key");
  settings.tlsDir = parsed.values.at("tls-dir");
  // One file of the pair is enough to count, so a lone -tls-key is refused whether it comes alone,
  // with -public-tls or with -tls-dir as well.
  const bool pair = !settings.tlsCert.empty() || !settings.tlsKey.empty();
  const bool folder = !settings.tlsDir.empty();
  if (settings.publicTlsAddress.empty()) {
    if (pair || folder) return Error{"-tls-cert, -tls-key and -tls-dir need -public-tls"};
    return std::nullopt;
  }
  if (pair && folder)
    return Error{"-public-tls takes -tls-cert and -tls-key, or -tls-dir, not both"};
  if (folder) return std::nullopt;
  if (settings.tlsCert.empty() || settings.tlsKey.empty())
    return Error{"-public-tls needs -tls-cert and -tls-key, or -tls-dir"};
  return std::nullopt;
}

}  // namespace

// Each flag that settingsFrom reads has to be defined here or in defineClusterFlags. An empty
// default stands for "not given", and several checks rely on that: a non-empty default for
// tls-cert, say, would make every start without -public-tls fail.
FlagSet gatewayFlags() {
  FlagSet flags;
  flags.define("listen", "127.0.0.1:8081",
               "Address for the tunnel clients' control and data connections (host:port; "
               "0.0.0.0:P or [::]:P for every address)");
  flags.define("public", "127.0.0.1:8080",
               "Address of the public HTTP side; tunnels are reached as "
               "http://<subdomain>.<domain>:<port>/, the authorization page as "
               "http://<domain>:<port>/developer-tunnels/auth");
  flags.define("web", "127.0.0.1:3000",
               "Address of the browser authorization page for clients that use a gateway on "
               "their own machine");
  flags.define("admin", "",
               "Loopback address (127.0.0.1:P or [::1]:P) of the operators' listener, which "
               "serves Prometheus metrics at /metrics and the health answer at /health; off when "
               "empty");
  flags.define("health", "",
               "Address (host:port, such as 0.0.0.0:8083) of the health listener for a front's "
               "check: GET /health answers 200 while the gateway can take visitors and "
               "registrations, 503 and the reason while it cannot (a node of a cluster before "
               "its first lease, fenced, or stopping); it serves nothing else; off when empty");
  flags.define("domain", "localhost",
               "Domain of the public side: Host <subdomain>.<domain> reaches a tunnel, Host "
               "<domain> the authorization page; point <domain> and *.<domain> at this host");
  flags.define("authorize", "never",
               "never: every tunnel registers at once; browser: tunnels without an accepted token "
               "wait for the Authorize or Deny button on their authorization page; token: only "
               "clients with an accepted token register, others are refused. There are no "
               "accounts: anyone who holds a tunnel's authorization link can authorize it, so on "
               "a public host use token and give each client a token from -tokens-file");
  flags.define("reserved-names", "",
               "File of lines \"token name [name...]\" (# starts a comment): each name can be "
               "taken only by a client with that token, which must be an accepted one. Read "
               "again on SIGHUP, with -tokens-file: a tunnel on a name now reserved for another "
               "token ends; a file that does not load changes nothing");
  flags.define("tokens", "",
               "Comma-separated accepted tokens, which skip the browser authorization (visible "
               "in the process list: prefer -tokens-file)");
  flags.define("tokens-file", "",
               "File with one accepted token per line; the way to admit clients on a public "
               "host. Read again on SIGHUP: a tunnel whose token was removed ends, and the "
               "others go on; a file that does not load changes nothing");
  flags.define("streams", "request",
               "request: each HTTP request on a public connection is a stream of its own, routed "
               "by its own Host header; connection: the requests of a public connection to one "
               "tunnel share one stream (each still routed by its own Host header, a request for "
               "another tunnel getting a stream from that tunnel)");
  flags.define("trusted-proxy", "",
               "Comma-separated addresses of fronts (HAProxy, nginx) whose connections to -public "
               "start with a PROXY header, version 1 or 2: the visitor's address in it is what "
               "the bounds per address count and the log names, and a version 2 header's SSL "
               "extension says the visitor came over HTTPS. Connections from other "
               "addresses never have their PROXY header believed");
  flags.define("trusted-client-proxy", "",
               "Comma-separated addresses of fronts (a TCP load balancer before several nodes) "
               "whose connections to -listen start with a PROXY header, version 1 or 2: the "
               "tunnel client's address in it is what the bounds per address count and the log "
               "names");
  flags.define("public-tls", "",
               "Address of the public HTTPS side (host:port, such as 0.0.0.0:443); tunnels are "
               "then also reached as https://<subdomain>.<domain>/. Needs -tls-cert and "
               "-tls-key, or -tls-dir");
  flags.define("tls-cert", "",
               "PEM file of the certificate for -public-tls, its chain after it (a wildcard for "
               "*.<domain> that also names <domain>, say)");
  flags.define("tls-key", "", "PEM file of the private key of -tls-cert");
  flags.define("tls-dir", "",
               "Folder of certificates for -public-tls instead of -tls-cert: every name.crt "
               "(PEM, chain included) with its name.key, each served to visitors that ask for "
               "a name it covers; a name none covers gets the unrecognized_name alert. Files "
               "that change (renamed into place by an ACME client) are loaded within a second, "
               "all of them on SIGHUP; a file that does not load is logged and its old "
               "certificate kept");
  flags.define("http2", "on",
               "on: -public-tls offers HTTP/2 (ALPN h2, preferred) beside HTTP/1.1, each stream "
               "carried to its tunnel as one HTTP/1.1 request, WebSockets by extended CONNECT "
               "(RFC 8441) as HTTP/1.1 upgrades; off: HTTP/1.1 alone");
  flags.define("forwarded-headers", "on",
               "on: each request passed to a tunnel carries X-Forwarded-Proto (http or https), "
               "X-Forwarded-Host, X-Forwarded-For, X-Real-IP and Forwarded as the gateway saw "
               "the visitor (https also behind a -trusted-proxy front that ended its TLS), and "
               "no other field of that family: any the visitor sent is dropped; off: requests "
               "are passed on as they came");
  flags.define("handover", "",
               "Path of a Unix socket (made 0600, in a folder such as "
               "/run/ombrelian-gateway) where this gateway takes -upgrade requests from its own "
               "user; off when empty");
  flags.define("upgrade", "",
               "Instead of serving: ask the gateway whose -handover is this path to start this "
               "binary with the options that follow and hand it every listener and tunnel; "
               "prints \"upgraded to pid P\" and exits 0, or exits 1 with the reason while the "
               "running gateway goes on serving");
  flags.define("upgrade-or-hangup", "",
               "With -upgrade: the pid of the running gateway, which gets SIGHUP instead when no "
               "gateway listens at the -upgrade path (one started without -handover, or a "
               "version before it), so that it reads -tokens-file, -reserved-names and the TLS "
               "certificates again with its old options; the command then says so and exits 0. "
               "A gateway that refuses the upgrade gets no SIGHUP: the command exits 1");
  // The rows bring their own defaults and help, so a new limit or wait needs a row and a Settings
  // member, but no change to these loops or to those in settingsFrom.
  for (const Limit& limit : kLimits) flags.define(limit.flag, limit.defaultValue, limit.help);
  for (const Wait& wait : kWaits) flags.define(wait.flag, wait.defaultValue, wait.help);
  defineClusterFlags(flags);
  return flags;
}

// The checks run in a fixed order, and the first failure decides the message. `settings` is local,
// so a caller never gets a half-filled one.
Result<Settings> settingsFrom(const ParsedFlags& parsed, size_t descriptors) {
  Settings settings;
  settings.controlAddress = parsed.values.at("listen");
  settings.publicAddress = parsed.values.at("public");
  settings.webAddress = parsed.values.at("web");
  settings.adminAddress = parsed.values.at("admin");
  // Empty means no operators' listener, so there is an address to check only when this is filled.
  if (!settings.adminAddress.empty()) {
    if (Status refused = checkAdminAddress(settings.adminAddress)) return *refused;
  }
  settings.healthAddress = parsed.values.at("health");
  settings.handoverPath = parsed.values.at("handover");
  const std::string& domain = parsed.values.at("domain");
  std::optional<std::string> normalized = normalizedDomain(domain);
  if (!normalized) return Error{"-domain must be a DNS name such as tunnel.example, not \"" + domain + "\""};
  settings.domain = std::move(*normalized);
  const std::string& mode = parsed.values.at("authorize");
  // browser and token each set one field; never sets neither and relies on the initial values in
  // Settings.
  if (mode == "browser") {
    settings.browserAuthorization = true;
  } else if (mode == "token") {
    settings.tokenRequired = true;
  } else if (mode != "never") {
    return Error{"-authorize must be never, browser or token, not \"" + mode + "\""};
  }
  for (const Wait& wait : kWaits) {
    const std::string& text = parsed.values.at(wait.flag);
    std::optional<std::chrono::milliseconds> duration = parseDuration(text);
    // Zero is tested as a value, not as text, so 0, 0s and 0ms are all refused where the row does
    // not allow it. A duration that is too long has already come back as no value: 24h passes, 25h
    // does not.
    if (!duration || (duration->count() == 0 && !wait.zeroAllowed))
      return Error{std::string("-") + wait.flag + " must be a duration such as 90s, 10m or 500ms" +
                   (wait.zeroAllowed ? "" : " (not 0)") + ", at most 24h, not \"" + text + "\""};
    settings.*wait.field = *duration;
  }
  const std::string& streams = parsed.values.at("streams");
  // Only the word that is not the default writes the field; request relies on the initial value in
  // Settings. The same holds for -forwarded-headers and -http2 below, so changing such an initial
  // value would change what the default word means.
  if (streams == "connection") {
    settings.streamPerRequest = false;
  } else if (streams != "request") {
    return Error{"-streams must be request or connection, not \"" + streams + "\""};
  }
  const std::string& forwarded = parsed.values.at("forwarded-headers");
  if (forwarded == "off") {
    settings.forwardedHeaders = false;
  } else if (forwarded != "on") {
    return Error{"-forwarded-headers must be on or off, not \"" + forwarded + "\""};
  }
  const std::string& http2 = parsed.values.at("http2");
  if (http2 == "off") {
    settings.http2 = false;
  } else if (http2 != "on") {
    return Error{"-http2 must be on or off, not \"" + http2 + "\""};
  }
  if (Status tls = readTlsSettings(parsed, settings)) return *tls;
  for (const Limit& limit : kLimits) {
    Result<size_t> value = limitValue(limit, parsed.values.at(limit.flag), descriptors);
    if (!value.ok()) return value.error();
    settings.*limit.field = value.value();
  }
  // The two members must have the same type, since their pairs form one list for the loop.
  for (const auto& [flag, field] : {std::pair{"trusted-proxy", &Settings::trustedProxies},
                                     std::pair{"trusted-client-proxy", &Settings::trustedClientProxies}}) {
    std::vector<std::string> fronts;
    addTokens(parsed.values.at(flag), ',', fronts);
    for (const std::string& front : fronts) {
      asio::error_code ec;
      const asio::ip::address address = asio::ip::make_address(front, ec);
      if (ec) return Error{std::string("-") + flag + " must list IP addresses, not \"" + front + "\""};
      (settings.*field).push_back(address);
    }
  }
  // A reference into settings, so the file paths stay there after the load. All three sources must
  // be filled in before loadCredentials runs.
  CredentialSources& sources = settings.credentialSources;
  addTokens(parsed.values.at("tokens"), ',', sources.tokens);
  sources.tokensFile = parsed.values.at("tokens-file");
  sources.reservedNamesFile = parsed.values.at("reserved-names");
  Credentials credentials;
  if (Status loaded = loadCredentials(sources, credentials)) return *loaded;
  settings.tokens = std::move(credentials.tokens);
  settings.reservedNames = std::move(credentials.reservedNames);
  // clusterSettingsFrom appends endpoints and may leave partial values on an error. Both are fine
  // here: settings.cluster is fresh, and it is dropped with the rest when this fails.
  if (Status cluster = clusterSettingsFrom(parsed, settings.cluster)) return *cluster;
  return settings;
}

}  // namespace gateway
