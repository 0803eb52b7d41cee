#include "stream/proxy_header.h"

#include <array>
#include <asio/read.hpp>
#include <string>

#include "common/no_throw.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr std::string_view kVersion2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::string_view kVersion1Start = "PROXY ";
constexpr size_t kMaxVersion1Line = 107;

using State = ProxyHeader::State;

ProxyHeader judged(State state, size_t size = 0,
                   std::optional<tcp::endpoint> source = std::nullopt) {
  ProxyHeader header;
  header.state = state;
  header.size = size;
  header.source = source;
  return header;
}
ProxyHeader invalid() { return judged(State::kInvalid); }

std::optional<uint16_t> portOf(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// A dotted quad: four decimal numbers up to 255, without leading zeros.
std::optional<asio::ip::address_v4> ipv4Of(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t dot = i + 1 < bytes.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = text.substr(0, dot);
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0'))
      return std::nullopt;
    unsigned value = 0;
    for (const char c : number) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    text.remove_prefix(dot == text.size() ? dot : dot + 1);
  }
  return asio::ip::address_v4(bytes);
}

// An IPv6 address in its text form, a dotted quad at its end allowed, and nothing else: no zone
// (fe80::1%eth0), which the system's reader of addresses would take.
std::optional<asio::ip::address_v6> ipv6Of(std::string_view text) {
  constexpr std::string_view kAllowed = "0123456789abcdefABCDEF:.";
  if (text.empty() || text.size() > 45 ||
      text.find_first_not_of(kAllowed) != std::string_view::npos)
    return std::nullopt;
  asio::error_code ec;
  const asio::ip::address_v6 address = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n", or
// "PROXY UNKNOWN ...\r\n".
ProxyHeader parseVersion1(std::string_view bytes) {
  // The line ends at its first line feed, which must follow a carriage return. A bare one is
  // refused even when a proper end comes later, as it is when it is the last byte to arrive: the
  // verdict must not depend on how the bytes were cut.
  const size_t feed = bytes.find('\n');
  if (feed == std::string_view::npos) {
    if (bytes.size() >= kMaxVersion1Line) return invalid();
    return judged(State::kNeedMore);
  }
  const size_t end = feed - 1;  // "PROXY " comes first, so the feed is not the first byte
  if (bytes[end] != '\r' || end + 2 > kMaxVersion1Line) return invalid();
  std::string_view line = bytes.substr(kVersion1Start.size(), end - kVersion1Start.size());
  std::array<std::string_view, 5> words;
  size_t count = 0;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    if (space == 0 || count == words.size()) return invalid();
    words[count++] = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (space != std::string_view::npos && line.empty()) return invalid();  // a trailing space
  }
  if (count >= 1 && words[0] == "UNKNOWN") return judged(State::kComplete, end + 2);
  if (count != 5 || (words[0] != "TCP4" && words[0] != "TCP6")) return invalid();
  const std::optional<uint16_t> port = portOf(words[3]);
  if (!port || !portOf(words[4])) return invalid();
  if (words[0] == "TCP4") {
    const std::optional<asio::ip::address_v4> source = ipv4Of(words[1]);
    if (!source || !ipv4Of(words[2])) return invalid();
    return judged(State::kComplete, end + 2, tcp::endpoint(*source, *port));
  }
  const std::optional<asio::ip::address_v6> source = ipv6Of(words[1]);
  if (!source || !ipv6Of(words[2])) return invalid();
  return judged(State::kComplete, end + 2, tcp::endpoint(*source, *port));
}

uint16_t bigEndian16(std::string_view bytes) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]));
}

constexpr uint8_t kSslExtension = 0x20;
constexpr uint8_t kClientCameOverSsl = 0x01;  // the first bit of the SSL extension's client byte
constexpr size_t kSslFixedPart = 5;           // the client byte and four bytes of verify result

// The extensions (TLVs) in `bytes`: each a type byte, a two-byte length and that many bytes,
// filling `bytes` exactly. Calls `each(type, value)` for every one; false when they do not fit.
template <typename Each>
bool walkExtensions(std::string_view bytes, Each each) {
  while (!bytes.empty()) {
    if (bytes.size() < 3) return false;
    const size_t length = bigEndian16(bytes.substr(1, 2));
    if (bytes.size() - 3 < length) return false;
    each(static_cast<uint8_t>(bytes[0]), bytes.substr(3, length));
    bytes.remove_prefix(3 + length);
  }
  return true;
}

// Whether the extensions after a visitor's addresses say it came over TLS; none when they do not
// fit the header. The SSL extension carries extensions of its own, held to the same shape.
std::optional<bool> overTlsOf(std::string_view extensions) {
  bool overTls = false;
  bool innerFit = true;
  const bool fit = walkExtensions(extensions, [&](uint8_t type, std::string_view value) {
    if (type != kSslExtension) return;
    if (value.size() < kSslFixedPart ||
        !walkExtensions(value.substr(kSslFixedPart), [](uint8_t, std::string_view) {})) {
      innerFit = false;
      return;
    }
    overTls = overTls || (static_cast<uint8_t>(value[0]) & kClientCameOverSsl) != 0;
  });
  if (!fit || !innerFit) return std::nullopt;
  return overTls;
}

// The signature, a version and command byte, a family byte, the length of what follows, then
// the addresses and any extensions.
ProxyHeader parseVersion2(std::string_view bytes) {
  if (bytes.size() < 16) return judged(State::kNeedMore);
  const uint8_t versionAndCommand = static_cast<uint8_t>(bytes[12]);
  const uint8_t family = static_cast<uint8_t>(bytes[13]);
  const size_t size = 16 + bigEndian16(bytes.substr(14, 2));
  if ((versionAndCommand >> 4) != 2 || (versionAndCommand & 0x0f) > 1 || size > kMaxProxyHeader)
    return invalid();
  if (bytes.size() < size) return judged(State::kNeedMore);
  const bool local = (versionAndCommand & 0x0f) == 0;
  if (local) return judged(State::kComplete, size);
  const std::string_view addresses = bytes.substr(16, size - 16);
  if (family == 0x00) return judged(State::kComplete, size);  // unspecified: the front's own
  std::optional<tcp::endpoint> source;
  size_t addressesSize = 0;
  if (family == 0x11 && addresses.size() >= 12) {  // TCP over IPv4
    asio::ip::address_v4::bytes_type address;
    for (size_t i = 0; i < 4; ++i) address[i] = static_cast<unsigned char>(addresses[i]);
    source = tcp::endpoint(asio::ip::address_v4(address), bigEndian16(addresses.substr(8)));
    addressesSize = 12;
  } else if (family == 0x21 && addresses.size() >= 36) {  // TCP over IPv6
    asio::ip::address_v6::bytes_type address;
    for (size_t i = 0; i < 16; ++i) address[i] = static_cast<unsigned char>(addresses[i]);
    source = tcp::endpoint(asio::ip::address_v6(address), bigEndian16(addresses.substr(32)));
    addressesSize = 36;
  } else {
    return invalid();  // UDP, a local socket, or addresses cut short: no TCP visitor of ours
  }
  const std::optional<bool> overTls = overTlsOf(addresses.substr(addressesSize));
  if (!overTls) return invalid();
  ProxyHeader header = judged(State::kComplete, size, source);
  header.overTls = *overTls;
  return header;
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, kVersion2Signature.size());
  if (head == kVersion2Signature.substr(0, head.size()) && !head.empty()) {
    if (head.size() < kVersion2Signature.size()) return judged(State::kNeedMore);
    return parseVersion2(bytes);
  }
  const std::string_view start = bytes.substr(0, kVersion1Start.size());
  if (start != kVersion1Start.substr(0, start.size())) return invalid();
  if (start.size() < kVersion1Start.size()) return judged(State::kNeedMore);
  return parseVersion1(bytes);
}

asio::awaitable<Result<ConnectionOrigin>> readProxyHeader(tcp::socket& socket, tcp::endpoint front,
                                                          std::chrono::milliseconds limit) {
  Deadline deadline(socket, limit);
  std::string got;  // bytes of the header read so far: all of them belong to it
  std::array<char, kMaxProxyHeader> peeked;
  for (;;) {
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (waited) co_return Error{deadline.expired() ? "no PROXY header in time" : "ended before its PROXY header"};
    // Looks without taking, so that not a byte of the stream after the header is taken.
    asio::error_code ec;
    const size_t n = socket.receive(asio::buffer(peeked.data(), kMaxProxyHeader - got.size()),
                                    tcp::socket::message_peek, ec);
    if (ec || n == 0) co_return Error{"ended before its PROXY header"};
    const std::string seen = got + std::string(peeked.data(), n);
    const ProxyHeader header = parseProxyHeader(seen);
    if (header.state == State::kInvalid) co_return Error{"no valid PROXY header"};
    // Takes the header's part of what was seen, or all of it while the header is not whole.
    const size_t take = header.state == State::kComplete ? header.size - got.size() : n;
    std::string taken(take, '\0');  // already arrived: the read does not wait
    const size_t read = asio::read(socket, asio::buffer(taken), ec);
    if (ec || read != take) co_return Error{"ended inside its PROXY header"};
    got += taken;
    if (header.state == State::kComplete)
      co_return ConnectionOrigin{header.source.value_or(front), header.overTls};
    if (got.size() >= kMaxProxyHeader) co_return Error{"no valid PROXY header"};
  }
}

}  // namespace gateway
