// The PROXY header parser, fed the first bytes of a connection from a trusted front and judged on
// every prefix of them, as the reader of the header judges what has arrived so far when the bytes
// come in pieces. A header is decided when its last byte arrives and not before: every shorter
// prefix needs more, and a complete header is exactly the prefix that completed it, within the
// bytes and at most kMaxProxyHeader long. Once decided, complete or invalid, the verdict stays the
// same however many bytes follow, so where the network cuts the bytes changes nothing. The
// source it gives is the one the header carries, and it says the visitor came over TLS exactly
// when a version 2 header's SSL extension sets its client bit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/proxy_header.h"

using namespace gateway;
using State = ProxyHeader::State;

namespace {

constexpr std::string_view kVersion2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

const char* nameOf(State state) {
  switch (state) {
    case State::kNeedMore:
      return "need more";
    case State::kInvalid:
      return "invalid";
    case State::kComplete:
      return "complete";
  }
  return "?";
}

void fail(const char* what, size_t prefix, const ProxyHeader& got) {
  std::fprintf(stderr, "%s: the first %zu bytes are %s (size %zu)\n", what, prefix,
               nameOf(got.state), got.size);
  __builtin_trap();
}

bool sameVerdict(const ProxyHeader& a, const ProxyHeader& b) {
  if (a.state != b.state) return false;
  return a.state != State::kComplete ||
         (a.size == b.size && a.source == b.source && a.overTls == b.overTls);
}

uint16_t bigEndian16(std::string_view bytes) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) |
                               static_cast<uint8_t>(bytes[1]));
}

std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t space; (space = line.find(' ')) != std::string_view::npos;
       line.remove_prefix(space + 1))
    words.push_back(line.substr(0, space));
  words.push_back(line);
  return words;
}

// Whether the extensions after a visitor's addresses hold an SSL one (type 0x20) whose client
// byte has its first bit set; the parser has found that they fill the header exactly.
bool sslBitIn(std::string_view extensions) {
  bool set = false;
  while (extensions.size() >= 3) {
    const size_t length = bigEndian16(extensions.substr(1));
    if (static_cast<uint8_t>(extensions[0]) == 0x20 && length >= 1 && extensions.size() > 3)
      set = set || (static_cast<uint8_t>(extensions[3]) & 0x01) != 0;
    extensions.remove_prefix(std::min(extensions.size(), 3 + length));
  }
  return set;
}

// The source of a complete header against what the header says, read here on its own terms.
void checkSource(std::string_view header, const ProxyHeader& got) {
  if (header.starts_with(kVersion2Signature)) {
    const uint8_t command = static_cast<uint8_t>(header[12]) & 0x0f;
    const uint8_t family = static_cast<uint8_t>(header[13]);
    if (command == 0 || family == 0x00) {  // the front's own connection
      if (got.source)
        fail("a version 2 header for the front's own connection has a source", header.size(), got);
      if (got.overTls) fail("the front's own connection came over TLS", header.size(), got);
      return;
    }
    const size_t addresses = family == 0x11 ? 12 : 36;
    if (got.overTls != sslBitIn(header.substr(std::min(header.size(), 16 + addresses))))
      fail("over TLS otherwise than the SSL extension says", header.size(), got);
    if (!got.source) fail("a version 2 header of a visitor has no source", header.size(), got);
    const asio::ip::address address = got.source->address();
    bool same = false;
    if (family == 0x11 && address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      same = header.substr(16, 4) ==
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) &&
             got.source->port() == bigEndian16(header.substr(24));
    } else if (family == 0x21 && address.is_v6()) {
      const auto bytes = address.to_v6().to_bytes();
      same = header.substr(16, 16) ==
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), 16) &&
             got.source->port() == bigEndian16(header.substr(48));
    }
    if (!same) fail("a version 2 source is not the one in the header", header.size(), got);
    return;
  }
  // "PROXY <protocol> <source> <destination> <source port> <destination port>\r\n"
  if (!header.starts_with("PROXY ") || !header.ends_with("\r\n"))
    fail("a complete version 1 header is not one line", header.size(), got);
  if (got.overTls) fail("a version 1 header came over TLS", header.size(), got);
  const std::vector<std::string_view> words = wordsOf(header.substr(6, header.size() - 8));
  if (words[0] == "UNKNOWN") {
    if (got.source) fail("an UNKNOWN header has a source", header.size(), got);
    return;
  }
  asio::error_code ec;
  const bool same =
      got.source && words.size() == 5 && got.source->address().is_v4() == (words[0] == "TCP4") &&
      std::to_string(got.source->port()) == words[3] &&
      got.source->address() == asio::ip::make_address(std::string(words[1]), ec) && !ec;
  if (!same) fail("a version 1 source is not the one in the header", header.size(), got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Past kMaxProxyHeader bytes every header is decided, so later prefixes add only time; the
  // whole input stands for them.
  const size_t lastPrefix = std::min(size, kMaxProxyHeader + 1);
  std::optional<ProxyHeader> decided;
  for (size_t n = 0; n <= lastPrefix; ++n) {
    const ProxyHeader got = parseProxyHeader(bytes.substr(0, n));
    if (got.state == State::kNeedMore) {
      if (decided) fail("decided, then undecided", n, got);
      // The reader gives up after kMaxProxyHeader bytes, so none may be needed past them.
      if (n >= kMaxProxyHeader) fail("still undecided at the bound", n, got);
      continue;
    }
    if (decided) {
      if (!sameVerdict(got, *decided)) fail("a verdict changed as bytes followed", n, got);
      continue;
    }
    decided = got;
    if (got.state == State::kComplete) {
      // Decided on its last byte: a shorter complete header would have been decided earlier.
      if (got.size != n) fail("complete, but not on its last byte", n, got);
      if (got.size > kMaxProxyHeader) fail("a complete header over the bound", n, got);
      checkSource(bytes.substr(0, n), got);
    }
  }
  const ProxyHeader whole = parseProxyHeader(bytes);
  if (decided ? !sameVerdict(whole, *decided) : whole.state != State::kNeedMore)
    fail("the whole input judged otherwise than its prefixes", size, whole);
  return 0;
}
