// Recognition of the gateway's lines: a keyword is recognised exactly when the trimmed line
// begins with it (its space included, letter case as is), the argument is the rest of the
// trimmed line, and what the client composes is read back as it was meant.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/trim.h"
#include "protocol/messages.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::optional<std::string> expectedArgument(std::string_view line, std::string_view keyword) {
  const std::string_view trimmed = trimLine(line);
  if (trimmed.size() < keyword.size() || trimmed.substr(0, keyword.size()) != keyword) {
    return std::nullopt;
  }
  return std::string(trimmed.substr(keyword.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  check(pendingAuthId(line) == expectedArgument(line, "PENDING_AUTH "));
  check(successSubdomain(line) == expectedArgument(line, "SUCCESS "));
  check(openStreamId(line) == expectedArgument(line, "OPEN "));
  check(dataStreamId(line) == expectedArgument(line, "DATA "));
  const std::optional<RegisterRequest> request = parseRegister(line);
  const std::optional<std::string> registerArgument = expectedArgument(line, "REGISTER ");
  if (registerArgument) {
    check(request.has_value());
    const size_t tokenAt = registerArgument->find(" token=");
    check(request->subdomain == registerArgument->substr(0, tokenAt));
    check(request->token ==
          (tokenAt == std::string::npos ? "" : registerArgument->substr(tokenAt + 7)));
  } else {
    check(request.has_value() == (trimLine(line) == "REGISTER"));
  }

  // Composed lines come back whole when the texts carry nothing the trimming or the token
  // marker would take: the input split at its first NUL byte gives a subdomain and a token.
  const size_t split = line.find('\0');
  const std::string subdomain(line.substr(0, split));
  const std::string token(split == std::string_view::npos ? "" : line.substr(split + 1));
  const bool plain = subdomain.find('\n') == std::string::npos &&
                     token.find('\n') == std::string::npos &&
                     subdomain.find(" token=") == std::string::npos &&
                     trimLine(subdomain) == subdomain && trimLine(token) == token;
  if (plain && !subdomain.empty()) {
    const std::optional<RegisterRequest> back = parseRegister(composeRegister(subdomain, token));
    check(back && back->subdomain == subdomain && back->token == token);
    check(dataStreamId(composeData(subdomain)) == subdomain);
  }
  return 0;
}
