// Base64 (RFC 4648, with padding), as the cluster's store writes its keys and values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

std::string base64Encode(std::string_view bytes);
// The bytes, or nothing when `text` is no padded base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace gateway
