/*
 * Recycles buffers through a per-thread list, so taking or returning one needs no lock.
 */
#include "common/copy_chunk.h"

#include <vector>

namespace {

// Bounds what a thread keeps: 64 chunks of 64 KiB are 4 MiB.
constexpr size_t kPooledChunks = 64;

std::vector<std::unique_ptr<char[]>>& pool() {
  thread_local std::vector<std::unique_ptr<char[]>> chunks;
  return chunks;
}

}  // namespace

CopyChunk::CopyChunk() {
  if (pool().empty()) {
    bytes_ = std::make_unique<char[]>(kSize);
  } else {
    bytes_ = std::move(pool().back());
    pool().pop_back();
  }
}

CopyChunk::~CopyChunk() {
  if (pool().size() < kPooledChunks) pool().push_back(std::move(bytes_));
}
