/*
 * Builds outgoing lines and takes incoming ones apart by their leading keyword. The recognisers
 * all go through argumentOf, which trims first, so LF and CR LF endings are treated alike, and
 * returns a string of its own that does not depend on the caller's line. parseRegister then splits
 * that argument into subdomain and token.
 */
#include "protocol/messages.h"

#include "common/trim.h"

namespace {
constexpr std::string_view kTokenPart = " token=";
}  // namespace

std::string composeRegister(const std::string& subdomain, const std::string& token) {
  std::string line = std::string(kRegisterKeyword) + subdomain;
  if (!token.empty()) line += std::string(kTokenPart) + token;
  return line + "\n";
}

std::string composeData(const std::string& streamId) {
  return std::string(kDataKeyword) + streamId + "\n";
}

std::optional<std::string> argumentOf(std::string_view line, std::string_view keyword) {
  // Trimming takes the space off a bare keyword: "OPEN \n" becomes "OPEN", which no longer
  // matches.
  const std::string_view trimmed = trimLine(line);
  if (!trimmed.starts_with(keyword)) return std::nullopt;
  return std::string(trimmed.substr(keyword.size()));
}

std::optional<std::string> pendingAuthId(std::string_view line) {
  return argumentOf(line, kPendingAuthKeyword);
}
std::optional<std::string> successSubdomain(std::string_view line) {
  return argumentOf(line, kSuccessKeyword);
}
std::optional<std::string> openStreamId(std::string_view line) {
  return argumentOf(line, kOpenKeyword);
}
std::optional<std::string> dataStreamId(std::string_view line) {
  return argumentOf(line, kDataKeyword);
}

std::optional<RegisterRequest> parseRegister(std::string_view line) {
  std::optional<std::string> argument = argumentOf(line, kRegisterKeyword);
  if (!argument) {
    // "REGISTER \n" (an empty subdomain) trims to the bare keyword.
    if (trimLine(line) == trimLine(kRegisterKeyword)) return RegisterRequest{};
    return std::nullopt;
  }
  RegisterRequest request;
  // The first match splits: "demo token=abc" gives "demo" and "abc". With an empty subdomain the
  // argument is " token=abc", and the match at 0 leaves the subdomain empty.
  const size_t token = argument->find(kTokenPart);
  if (token == std::string::npos) {
    request.subdomain = *argument;
  } else {
    request.subdomain = argument->substr(0, token);
    request.token = argument->substr(token + kTokenPart.size());
  }
  return request;
}
