#include "tls/bulk_bytes.h"

#include <mutex>
#include <vector>

namespace gateway {

namespace {

// Enough for four downloads at full speed (each has a chunk and its records in hand);
// at most 2 MiB held once they end.
constexpr size_t kKeptMost = 8;

struct Kept {
  std::mutex lock;
  std::vector<char*> buffers;
  ~Kept() {
    for (char* bytes : buffers) delete[] bytes;
  }
};

Kept& keptBuffers() {
  static Kept instance;
  return instance;
}

}  // namespace

void BulkBytesDeleter::operator()(char* bytes) const {
  if (kept) {
    Kept& k = keptBuffers();
    std::lock_guard<std::mutex> hold(k.lock);
    if (k.buffers.size() < kKeptMost) {
      k.buffers.push_back(bytes);
      return;
    }
  }
  delete[] bytes;
}

BulkBytes bulkBytes(size_t size) {
  if (size > kBulkBytesKept) return BulkBytes(new char[size], BulkBytesDeleter{false});
  Kept& k = keptBuffers();
  {
    std::lock_guard<std::mutex> hold(k.lock);
    if (!k.buffers.empty()) {
      char* bytes = k.buffers.back();
      k.buffers.pop_back();
      return BulkBytes(bytes, BulkBytesDeleter{true});
    }
  }
  return BulkBytes(new char[kBulkBytesKept], BulkBytesDeleter{true});
}

}  // namespace gateway
