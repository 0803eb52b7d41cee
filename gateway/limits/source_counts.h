// How many places each source address holds (its countedSource text: IPv4 as it stands, IPv6
// by its /64): what every bound per source address counts, for connections, tunnels and
// handshakes alike. A place is taken and given back in pairs; a source that holds none is
// forgotten. Used on the gateway's io_context thread only.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace gateway {

class SourceCounts {
 public:
  // How many places `source` holds now.
  size_t of(const std::string& source) const;
  // Whether `source` may take one more place under a bound of `most` (0: no bound).
  bool hasRoom(const std::string& source, size_t most) const { return most == 0 || of(source) < most; }
  void take(const std::string& source) { ++counts_[source]; }
  void giveBack(const std::string& source);
  // The most places any source holds; 0 when none holds any.
  size_t most() const;

 private:
  std::unordered_map<std::string, size_t> counts_;
};

}  // namespace gateway
