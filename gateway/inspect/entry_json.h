// The inspector's JSON documents of captured requests: a summary row, an entry whole (heads,
// bodies as base64 with a decoded copy of a compressed one), and a HAR 1.2 log. Every string
// that came from outside goes through jsonString. No sockets.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "inspect/capture.h"

namespace gateway {

// The most bytes a compressed body is uncompressed to for display.
inline constexpr size_t kMostDecodedBytes = 4 * 1024 * 1024;

std::string summaryJson(const CapturedRequest& entry);
std::string entryJson(const CapturedRequest& entry, size_t mostDecoded = kMostDecodedBytes);
std::string harJson(const std::vector<std::shared_ptr<const CapturedRequest>>& entries,
                    const std::string& creatorVersion);

}  // namespace gateway
