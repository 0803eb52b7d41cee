/*
 * Defines the flags that make a gateway a node of a cluster and turns their parsed values into
 * cluster settings. An empty -cluster-etcd decides first: the settings then stay untouched, and a
 * node flag given without it is an error. Otherwise the values are checked in turn, the secret and
 * the password are read from their files, and the first failure is returned. Values are stored
 * along the way, so after an error the settings may be partly filled and should be dropped.
 */
#include "cluster_flags.h"

#include <fstream>
#include <sstream>

#include "store/etcd_auth.h"
#include "store/etcd_http.h"
#include "common/net.h"
#include "common/trim.h"
#include "core/durations.h"
#include "tunnels/names.h"

namespace gateway {

namespace {

constexpr size_t kShortestSecret = 16;
// These flags have empty defaults, so a non-empty value means the flag was given. lease-ttl is
// left out because its default is 6s: listed here, it would make every gateway without
// -cluster-etcd fail.
constexpr const char* kNodeFlags[] = {"node-name",        "node-address", "node-listen",
                                      "node-secret-file", "etcd-user",    "etcd-password-file"};

// ok() is tested before value() is read, and both parts must be filled, so :9000 with no host is
// refused.
bool isHostPort(const std::string& address) {
  Result<HostPort> split = splitAddress(address);
  return split.ok() && !split.value().host.empty() && !split.value().port.empty();
}

}  // namespace

void defineClusterFlags(FlagSet& flags) {
  flags.define("cluster-etcd", "",
               "Comma-separated etcd endpoints (http://host:port) of the cluster this gateway is "
               "a node of: tunnel names are claimed there, bound to the node's lease, and any "
               "node serves any tunnel's visitors and data connections. Empty: a gateway of its "
               "own");
  flags.define("node-name", "",
               "With -cluster-etcd: this node's name, a DNS label unique in the cluster; it "
               "starts the ids of the streams this node announces");
  flags.define("node-address", "",
               "With -cluster-etcd: host:port where the other nodes reach this node's "
               "-node-listen");
  flags.define("node-listen", "",
               "With -cluster-etcd: address of the node-to-node listener, which carries "
               "requests and data connections between nodes (keep it off the public network); "
               "a connection has 2s to prove itself, and past 64 unproven at once the one that "
               "has waited longest of the source address holding the most is closed");
  flags.define("node-secret-file", "",
               "With -cluster-etcd: file holding the secret every node of the cluster shares "
               "(at least 16 bytes), which proves a node to another; never logged");
  flags.define("etcd-user", "",
               "With -cluster-etcd: the etcd user this node authenticates as, for an etcd with "
               "authentication on (its role needs read and write on the prefix "
               "/ombrelian-gateway/); needs -etcd-password-file. Empty: no authentication");
  flags.define("etcd-password-file", "",
               "With -etcd-user: file holding that user's password (its first line, without "
               "blanks at its ends); never logged");
  flags.define("lease-ttl", "6s",
               "With -cluster-etcd: the node's lease in etcd, 2s to 60s in whole seconds; a node "
               "that cannot renew it ends its tunnels a third of it (at least 1s) before it "
               "lapses, and a dead node's names are free once it has");
}

Status clusterSettingsFrom(const ParsedFlags& parsed, ClusterSettings& into) {
  std::string list = parsed.values.at("cluster-etcd");
  if (list.empty()) {
    for (const char* flag : kNodeFlags) {
      if (!parsed.values.at(flag).empty())
        return Error{std::string("-") + flag + " needs -cluster-etcd"};
    }
    return std::nullopt;
  }
  size_t start = 0;
  // start moves past the comma before the test for an empty part, so that `continue` still
  // advances. For "a,,b" it goes 0, 2, 3, 5, and the empty middle part is skipped.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string url(trimLine(std::string_view(list).substr(start, end - start)));
    start = end + 1;
    if (url.empty()) continue;
    Result<std::string> address = etcdEndpointAddress(url);
    if (!address.ok()) return Error{"-cluster-etcd: " + address.error().text};
    // Appended, not replaced, so `into` must come in with no endpoints.
    into.etcdEndpoints.push_back(address.value());
  }
  // A list of commas alone gets past the first test for an empty flag but adds nothing.
  if (into.etcdEndpoints.empty()) return Error{"-cluster-etcd names no endpoint"};
  into.nodeName = parsed.values.at("node-name");
  if (!isDnsLabel(into.nodeName))
    return Error{"-node-name must be a DNS label such as gw1, not \"" + into.nodeName + "\""};
  // Makes GW1 and gw1 the same name. The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  for (char& c : into.nodeName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  into.nodeAddress = parsed.values.at("node-address");
  if (!isHostPort(into.nodeAddress))
    return Error{"-node-address must be host:port, not \"" + into.nodeAddress + "\""};
  into.nodeListen = parsed.values.at("node-listen");
  if (!isHostPort(into.nodeListen))
    return Error{"-node-listen must be host:port, not \"" + into.nodeListen + "\""};
  const std::string& path = parsed.values.at("node-secret-file");
  if (path.empty()) return Error{"-cluster-etcd needs -node-secret-file"};
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error{"cannot read the node secret file " + path};
  std::ostringstream text;
  text << file.rdbuf();
  // The whole file is the secret, inner line breaks included; only its ends are trimmed. The
  // string is built within this statement because str() returns a temporary.
  into.nodeSecret = std::string(trimLine(text.str()));
  // Counted in bytes after trimming, so blanks at the ends do not help a short secret. An empty
  // file fails here too.
  if (into.nodeSecret.size() < kShortestSecret)
    return Error{"the node secret file " + path + " must hold at least 16 bytes"};
  into.etcdUser = parsed.values.at("etcd-user");
  const std::string& passwordPath = parsed.values.at("etcd-password-file");
  // Passes when both are empty or both are filled; one without the other is refused.
  if (into.etcdUser.empty() != passwordPath.empty())
    return Error{"-etcd-user and -etcd-password-file go together"};
  if (!passwordPath.empty()) {
    std::ifstream passwordFile(passwordPath, std::ios::binary);
    if (!passwordFile) return Error{"cannot read the etcd password file " + passwordPath};
    std::string firstLine;
    std::getline(passwordFile, firstLine);
    into.etcdPassword = std::string(trimLine(firstLine));
    if (into.etcdPassword.empty())
      return Error{"the etcd password file " + passwordPath + " holds no password"};
    if (Status unfit = checkEtcdCredentials({into.etcdUser, into.etcdPassword})) return unfit;
  }
  const std::string& ttl = parsed.values.at("lease-ttl");
  std::optional<std::chrono::milliseconds> duration = parseDuration(ttl);
  // The count is in milliseconds: 2500ms leaves 500 and is refused, while 2000ms and 1m pass as 2
  // and 60 seconds. The test for no value comes first because the others read the value.
  if (!duration || duration->count() % 1000 != 0 || *duration < std::chrono::seconds(2) ||
      *duration > std::chrono::seconds(60))
    return Error{"-lease-ttl must be whole seconds from 2s to 60s, not \"" + ttl + "\""};
  // Loses nothing, since only whole seconds get this far.
  into.leaseTtl = std::chrono::duration_cast<std::chrono::seconds>(*duration);
  return std::nullopt;
}

}  // namespace gateway
