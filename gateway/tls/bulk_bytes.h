// Buffers for the bytes of bulk TLS copies: the chunks a copy receives and the records made of
// them. Each is a quarter of a megabyte; fresh ones from the system cost a page fault per 4 KiB
// on first use, which is more than their encryption, so freed ones are kept for the next, a few
// at most, shared by the relay thread and the TLS threads. A larger request is not kept.
#pragma once

#include <cstddef>
#include <memory>

namespace gateway {

struct BulkBytesDeleter {
  bool kept = false;  // of the kept size: goes back to be kept, if there is room
  void operator()(char* bytes) const;
};
using BulkBytes = std::unique_ptr<char[], BulkBytesDeleter>;

// The size that is kept: a 256 KiB chunk, or the records made of it.
inline constexpr size_t kBulkBytesKept = 264 * 1024;

// At least `size` bytes, uninitialised; a kept buffer when `size` fits one.
BulkBytes bulkBytes(size_t size);

}  // namespace gateway
