#include "tunnels/stored_tunnel_name.h"

#include <algorithm>
#include <vector>

namespace gateway {

namespace {

constexpr size_t kLongestStoreName = 255;  // what the service manager takes as a name
constexpr char kSeparator = ',';
constexpr char kNoToken[] = "-";

// Addresses hold ':' and never '_'; names, digests and addresses never hold ','.
std::string withoutColons(std::string text) {
  std::replace(text.begin(), text.end(), ':', '_');
  return text;
}

std::string withColons(std::string_view text) {
  std::string restored(text);
  std::replace(restored.begin(), restored.end(), '_', ':');
  return restored;
}

}  // namespace

Result<std::string> storedTunnelName(const TunnelRecord& record) {
  const std::string name = kStoredTunnelPrefix + record.subdomain + kSeparator +
                           (record.tokenDigest.empty() ? kNoToken : record.tokenDigest) +
                           kSeparator + withoutColons(record.peer) + kSeparator +
                           withoutColons(record.source);
  if (name.size() > kLongestStoreName)
    return Error{"its record takes " + std::to_string(name.size()) +
                 " bytes as a store name, past " + std::to_string(kLongestStoreName)};
  return name;
}

Result<TunnelRecord> parseStoredTunnelName(std::string_view name) {
  const std::string_view prefix = kStoredTunnelPrefix;
  if (name.size() > kLongestStoreName || name.substr(0, prefix.size()) != prefix)
    return Error{"not a stored tunnel's name"};
  // The record's checks below read lines: a name must not smuggle one in.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return Error{"a stored tunnel's name holds a character no name has"};
  std::vector<std::string_view> fields;
  std::string_view rest = name.substr(prefix.size());
  for (size_t comma; (comma = rest.find(kSeparator)) != std::string_view::npos;) {
    fields.push_back(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  fields.push_back(rest);
  if (fields.size() != 4) return Error{"a stored tunnel's name has not four fields"};
  TunnelRecord record;
  record.subdomain = fields[0];
  if (fields[1] != kNoToken) record.tokenDigest = fields[1];
  record.peer = withColons(fields[2]);
  record.source = withColons(fields[3]);
  // The record's own parser is the one judge of every field.
  return parseTunnelRecord(encodeTunnelRecord(record));
}

}  // namespace gateway
