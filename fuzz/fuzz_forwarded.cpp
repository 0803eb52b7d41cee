// The forwarded fields of a request passed on, on fuzzed heads that the framing accepts: the
// head the gateway passes on is still one whole head to the same framing, with the same Host,
// and holds exactly one X-Forwarded-Proto, X-Forwarded-For, X-Real-IP and Forwarded, one
// X-Forwarded-Host when the visitor sent a Host, and none of the family that the gateway does
// not write, whatever the visitor sent in those fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/forwarded.h"
#include "http/framing.h"

using namespace gateway;

namespace {

// The head of `input` as the framing reads it, fed whole; none when it is refused or unfinished.
std::optional<MessageFraming> headOf(const std::string& input) {
  MessageFraming request = MessageFraming::request();
  Result<size_t> taken = request.feed(input);
  if (!taken.ok() || !request.headDone()) return std::nullopt;
  return request;
}

size_t fieldCount(const std::string& head, const std::string& name) {
  size_t count = 0;
  for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) {
    const std::string line = head.substr(at + 1, name.size());
    if (line.size() < name.size()) break;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (same) ++count;
  }
  return count;
}

[[noreturn]] void fail(const char* what, const std::string& head) {
  std::fprintf(stderr, "%s: %s\n", what, head.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fuzzed(data, size);
  ForwardedFacts facts;
  facts.overTls = fuzzed.ConsumeBool();
  facts.visitor = fuzzed.ConsumeBool() ? "198.18.0.1" : "2001:db8::1";
  const std::string input = fuzzed.ConsumeRemainingBytesAsString();
  std::optional<MessageFraming> original = headOf(input);
  if (!original) return 0;
  const std::string head = input.substr(0, original->headSize());
  facts.host = original->requestHead().host.value_or("");
  const std::string passed = withForwardedFields(head, facts);
  std::optional<MessageFraming> again = headOf(passed);
  if (!again || again->headSize() != passed.size()) fail("not one whole head any more", passed);
  if (again->requestHead().host != original->requestHead().host) fail("another Host", passed);
  if (fieldCount(passed, "x-forwarded-proto:") != 1) fail("X-Forwarded-Proto not once", passed);
  if (fieldCount(passed, "x-forwarded-for:") != 1) fail("X-Forwarded-For not once", passed);
  if (fieldCount(passed, "x-forwarded-host:") != (facts.host.empty() ? 0u : 1u))
    fail("X-Forwarded-Host not as often as a Host came", passed);
  if (fieldCount(passed, "x-real-ip:") != 1) fail("X-Real-IP not once", passed);
  if (fieldCount(passed, "forwarded:") != 1) fail("Forwarded not once", passed);
  for (const char* removed : {"x-forwarded-port:", "x-forwarded-prefix:", "x-forwarded-ssl:",
                              "x-forwarded-scheme:", "x_forwarded_for:", "x-original-url:"}) {
    if (fieldCount(passed, removed) != 0) fail("a field of the visitor's passed on", passed);
  }
  return 0;
}
