// Threads: a job's threads share its BlockPool (an arena is one thread's at a time). The
// pool's mutex guards the kept blocks and their bytes; it is taken alone, and mapping or
// unmapping a block happens outside it.
#include "vantrel_platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace vantrel_platform::memory {

using locking::Lock;

namespace {

std::size_t whole_blocks(std::size_t bytes) {
  if (bytes < kBlockBytes) return kBlockBytes;
  if (bytes > SIZE_MAX - kBlockBytes) throw std::bad_alloc();
  return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

}  // namespace

Block Block::map(std::size_t min_bytes) {
  const std::size_t size = whole_blocks(min_bytes);
  // Mapped a huge page larger, then cut to a huge-page boundary: the kernel backs only
  // aligned ranges with huge pages.
  const std::size_t length = size + kBlockBytes;
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* const start = static_cast<char*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + ((kBlockBytes - address % kBlockBytes) % kBlockBytes);
  if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  char* const tail = aligned + size;
  if (tail != start + length) ::munmap(tail, static_cast<std::size_t>(start + length - tail));
  // Without it over with: BM_FirstCycleAlone 2x page faults, 1.4x system time (ed94684, the round that
  // put it back). The wall-time figures are older, of the configuration before 74d17d7 took it out:
  // BM_FirstCycleAlone 1.041x, BM_FirstCycleLargeFilesAlone 1.021x, the same peak (17 pairs).
  ::madvise(aligned, size, MADV_HUGEPAGE);
  return Block(aligned, size);
}

Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Block& Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Block::~Block() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::optional<Block> BlockPool::take(std::size_t bytes) {
  const Lock lock(mutex_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->capacity() >= bytes && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
  }
  if (best == kept_.end()) return std::nullopt;
  std::optional<Block> taken(std::move(*best));
  kept_.erase(best);
  kept_bytes_ -= taken->capacity();
  return taken;
}

void BlockPool::give_back(Block block) {
  const Lock lock(mutex_);
  if (block.capacity() == 0 || kept_bytes_ + block.capacity() > max_kept_bytes_) return;
  kept_bytes_ += block.capacity();
  kept_.push_back(std::move(block));
}

std::size_t BlockPool::kept_bytes() const {
  const Lock lock(mutex_);
  return kept_bytes_;
}

Arena::~Arena() {
  if (pool_ == nullptr) return;
  for (Block& block : blocks_) pool_->give_back(std::move(block));
}

std::size_t Arena::reserved_bytes() const {
  std::size_t bytes = 0;
  for (const Block& block : blocks_) bytes += block.capacity();
  return bytes;
}

Block take_block(BlockPool* pool, std::size_t min_bytes) {
  if (pool != nullptr) {
    if (auto kept = pool->take(min_bytes)) return std::move(*kept);
  }
  return Block::map(min_bytes);
}

void* Arena::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes == 0) bytes = 1;
  void* p = next_;
  std::size_t room = static_cast<std::size_t>(end_ - next_);
  if (next_ != nullptr && std::align(alignment, bytes, p, room) != nullptr) {
    next_ = static_cast<char*>(p) + bytes;
    return p;
  }
  // Blocks are aligned to a huge page, so a block's start meets any alignment asked.
  if (bytes > kBlockBytes / 4) {
    blocks_.push_back(take_block(pool_, bytes));
    return blocks_.back().data();
  }
  blocks_.push_back(take_block(pool_, kBlockBytes));
  next_ = blocks_.back().data() + bytes;
  end_ = blocks_.back().data() + blocks_.back().capacity();
  return blocks_.back().data();
}

}  // namespace vantrel_platform::memory
