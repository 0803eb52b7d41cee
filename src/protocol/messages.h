// The gateway line protocol: composing the lines the client sends and recognising the lines it
// receives. No sockets here; received lines are trimmed before they are looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kRegisterKeyword = "REGISTER ";
inline constexpr std::string_view kPendingAuthKeyword = "PENDING_AUTH ";
inline constexpr std::string_view kSuccessKeyword = "SUCCESS ";
inline constexpr std::string_view kOpenKeyword = "OPEN ";
inline constexpr std::string_view kDataKeyword = "DATA ";

// "REGISTER <subdomain>[ token=<token>]\n"; the token part only when a token is given.
std::string composeRegister(const std::string& subdomain, const std::string& token);
// "DATA <stream id>\n".
std::string composeData(const std::string& streamId);

// The argument when the trimmed line begins with the keyword (its space included, compared
// case-sensitively): everything after it. A bare keyword is never recognised.
std::optional<std::string> argumentOf(std::string_view line, std::string_view keyword);

std::optional<std::string> pendingAuthId(std::string_view line);
std::optional<std::string> successSubdomain(std::string_view line);
std::optional<std::string> openStreamId(std::string_view line);
std::optional<std::string> dataStreamId(std::string_view line);

// What a gateway reads from a REGISTER line.
struct RegisterRequest {
  std::string subdomain;
  std::string token;  // empty when none was given
};
std::optional<RegisterRequest> parseRegister(std::string_view line);
