#include "tunnels/tunnel_record.h"

#include <algorithm>

#include "core/secrets.h"
#include "tunnels/names.h"

namespace gateway {

namespace {

constexpr char kVersionLine[] = "tunnel-record 1";
constexpr char kVersionKey[] = "tunnel-record ";
// The key under which a token is digested: the digest is of no use anywhere else.
constexpr char kDigestKey[] = "ombrelian-gateway tunnel token";
constexpr size_t kDigestLength = 64;
constexpr size_t kMostAddressLength = 64;  // "[v6 address]:port" fits with room
constexpr size_t kMostRecordLength = 512;
constexpr size_t kSecretIdLength = 32;  // newSecretId()
constexpr size_t kMostWaitDigits = 8;   // a day in milliseconds has eight

bool isLowerHex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An address as the log shows it and countedSource makes it: digits, hex letters and the
// punctuation of IPv4, IPv6, ports and prefixes.
bool isAddressText(std::string_view text) {
  return !text.empty() && text.size() <= kMostAddressLength &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '.' || c == ':' || c == '[' || c == ']' || c == '/';
         });
}

// The value of the next line, which must be "key value"; advances past it.
Result<std::string_view> field(std::string_view& rest, std::string_view key) {
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return Error{"tunnel record: truncated before " + std::string(key)};
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  if (line.size() < key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ')
    return Error{"tunnel record: expected " + std::string(key)};
  return line.substr(key.size() + 1);
}

}  // namespace

std::string tokenDigest(std::string_view token) {
  if (token.empty()) return "";
  return keyedDigest(kDigestKey, token);
}

std::string encodeTunnelRecord(const TunnelRecord& record) {
  return std::string(kVersionLine) + "\nsubdomain " + record.subdomain + "\ntoken-digest " +
         (record.tokenDigest.empty() ? "-" : record.tokenDigest) + "\npeer " + record.peer +
         "\nsource " + record.source + "\nsession " +
         (record.sessionId.empty() ? "-" : record.sessionId) + "\nform-token " +
         (record.formToken.empty() ? "-" : record.formToken) + "\nwait-ms " +
         std::to_string(record.waitLeft.count()) + "\n";
}

Result<TunnelRecord> parseTunnelRecord(std::string_view text) {
  if (text.size() > kMostRecordLength) return Error{"tunnel record: too long"};
  std::string_view rest = text;
  const size_t end = rest.find('\n');
  const std::string_view version = rest.substr(0, end);
  if (version != kVersionLine) {
    if (version.substr(0, std::string_view(kVersionKey).size()) == kVersionKey)
      return Error{"tunnel record: unknown version"};
    return Error{"tunnel record: no version line"};
  }
  rest.remove_prefix(end + 1);
  TunnelRecord record;
  Result<std::string_view> subdomain = field(rest, "subdomain");
  if (!subdomain.ok()) return subdomain.error();
  const std::string_view name = subdomain.value();
  if (!isDnsLabel(name) || std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return Error{"tunnel record: the subdomain is not a lower-case DNS label"};
  record.subdomain = name;
  Result<std::string_view> digest = field(rest, "token-digest");
  if (!digest.ok()) return digest.error();
  if (digest.value() != "-") {
    if (!isLowerHex(digest.value(), kDigestLength))
      return Error{"tunnel record: the token digest is not one"};
    record.tokenDigest = digest.value();
  }
  Result<std::string_view> peer = field(rest, "peer");
  if (!peer.ok()) return peer.error();
  if (!isAddressText(peer.value())) return Error{"tunnel record: the peer is not an address"};
  record.peer = peer.value();
  Result<std::string_view> source = field(rest, "source");
  if (!source.ok()) return source.error();
  if (!isAddressText(source.value())) return Error{"tunnel record: the source is not an address"};
  record.source = source.value();
  Result<std::string_view> session = field(rest, "session");
  if (!session.ok()) return session.error();
  Result<std::string_view> form = field(rest, "form-token");
  if (!form.ok()) return form.error();
  Result<std::string_view> wait = field(rest, "wait-ms");
  if (!wait.ok()) return wait.error();
  // A waiting tunnel has both its session and its form token; a registered one neither.
  const bool waits = session.value() != "-";
  if (waits != (form.value() != "-") ||
      (waits && (!isLowerHex(session.value(), kSecretIdLength) ||
                 !isLowerHex(form.value(), kSecretIdLength))))
    return Error{"tunnel record: the session is not one"};
  if (waits) {
    record.sessionId = session.value();
    record.formToken = form.value();
  }
  const std::string_view digits = wait.value();
  // Written as encode() writes it, without leading zeros: one record has one text.
  if (digits.empty() || digits.size() > kMostWaitDigits || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error{"tunnel record: the wait is not a number of milliseconds"};
  int64_t milliseconds = 0;
  for (const char c : digits) milliseconds = milliseconds * 10 + (c - '0');
  record.waitLeft = std::chrono::milliseconds(milliseconds);
  if (!rest.empty()) return Error{"tunnel record: lines after its last field"};
  return record;
}

}  // namespace gateway
