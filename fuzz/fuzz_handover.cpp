// What a gateway process takes from the one it takes over from, fed fuzzed bytes: a handover
// message and a tunnel's record parse without a crash, and whatever either parser takes is
// what its encoder makes of the result, byte for byte, so that nothing a record says is lost
// or invented on the way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handover/message.h"
#include "tunnels/tunnel_record.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<gateway::Message> message = gateway::parseMessage(input);
  if (message.ok()) {
    Result<std::string> again = gateway::encodeMessage(message.value());
    check(again.ok() && again.value() == input);
    for (const std::string& field : message.value().fields) {
      Result<gateway::TunnelRecord> inner = gateway::parseTunnelRecord(field);
      if (inner.ok()) check(gateway::encodeTunnelRecord(inner.value()) == field);
    }
  }
  Result<gateway::TunnelRecord> record = gateway::parseTunnelRecord(input);
  if (record.ok()) {
    check(gateway::encodeTunnelRecord(record.value()) == input);
    check(gateway::parseTunnelRecord(gateway::encodeTunnelRecord(record.value())).ok());
  }
  return 0;
}
