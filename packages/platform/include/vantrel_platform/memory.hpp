// Storage for the short-lived data of one job (a sync cycle's transcript texts and
// parsed records): arenas carved from blocks of whole huge pages mapped apart from the
// heap, blocks that the job's threads hand to each other instead of faulting fresh pages
// in, and that go back to the system when the job ends rather than file by file.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <vector>

#include "vantrel_platform/locking.hpp"

namespace vantrel_platform::memory {

// A block holds at least this much: one huge page.
inline constexpr std::size_t kBlockBytes = 2 * 1024 * 1024;

// A private anonymous mapping of whole huge pages, aligned to a huge page, with the
// kernel asked to back it with huge pages (one fault per 2 MiB instead of one per page;
// advice the kernel refuses is no error). Unmapped when destroyed.
class Block {
 public:
  Block() = default;
  // At least `min_bytes` (and kBlockBytes) in whole huge pages; throws std::bad_alloc
  // when the system refuses the mapping.
  static Block map(std::size_t min_bytes);
  Block(Block&& other) noexcept;
  Block& operator=(Block&& other) noexcept;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block();

  [[nodiscard]] char* data() const { return data_; }
  [[nodiscard]] std::size_t capacity() const { return size_; }

 private:
  Block(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Blocks given back by the arenas of one job, for the next arena to take: pages an
// earlier arena faulted in are written again instead of fresh ones. A block given back
// is kept while the kept ones hold at most `max_kept_bytes`, else unmapped at once; the
// kept ones are unmapped with the pool. Safe to share between threads.
// Without it over with: BM_FirstCycleAlone 1.236x wall, 0.91x peak (ed94684, 9 pairs).
// Without it over with: BM_FirstCycleLargeFilesAlone 1.048x wall, 0.84x peak (ed94684, 9 pairs).
class BlockPool {
 public:
  explicit BlockPool(std::size_t max_kept_bytes) : max_kept_bytes_(max_kept_bytes) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // The smallest kept block that holds `bytes`; none when no kept one does.
  std::optional<Block> take(std::size_t bytes) VANTREL_EXCLUDES(mutex_);
  void give_back(Block block) VANTREL_EXCLUDES(mutex_);
  [[nodiscard]] std::size_t kept_bytes() const VANTREL_EXCLUDES(mutex_);

 private:
  const std::size_t max_kept_bytes_;
  mutable locking::Mutex mutex_;
  std::vector<Block> kept_ VANTREL_GUARDED_BY(mutex_);
  std::size_t kept_bytes_ VANTREL_GUARDED_BY(mutex_) = 0;
};

// A kept block of `pool` that holds `min_bytes`, else (or with no pool) one mapped afresh.
Block take_block(BlockPool* pool, std::size_t min_bytes);

// A memory resource that carves allocations from its blocks one after another and
// frees nothing before it is destroyed, when every block goes back to the pool (or, with
// no pool, is unmapped). An allocation above a quarter of a block gets a block of its
// own, so little of a block is left unused. For a tree built and read on one thread at
// a time; not safe to allocate from two threads at once.
// A std::pmr::monotonic_buffer_resource per unit over it: BM_FirstCycleAlone 1.312x peak (ed94684, 9 pairs).
// The same over it: BM_FirstCycleLargeFilesAlone 1.415x peak (ed94684, 9 pairs).
class Arena final : public std::pmr::memory_resource {
 public:
  explicit Arena(BlockPool* pool = nullptr) : pool_(pool) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() override;

  // The bytes of the blocks it holds.
  [[nodiscard]] std::size_t reserved_bytes() const;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* /*p*/, std::size_t /*bytes*/, std::size_t /*alignment*/) override {}
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  BlockPool* pool_;
  std::vector<Block> blocks_;
  char* next_ = nullptr;  // the free part of the block allocations are carved from
  char* end_ = nullptr;
};

}  // namespace vantrel_platform::memory
