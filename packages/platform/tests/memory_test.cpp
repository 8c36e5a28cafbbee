/*
 * Tests the memory package's mapped blocks, arenas and block pool. Blocks must start on a
 * kBlockBytes boundary and span whole multiples of it. Arena allocations must honour alignment
 * without overlapping. A BlockPool must take back an arena's blocks up to its byte bound and hand
 * the same pages to the next arena. An Arena must also serve as a std::pmr memory resource.
 */
#include "vantrel_platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <set>
#include <string>
#include <vector>

namespace {

using vantrel_platform::memory::Arena;
using vantrel_platform::memory::Block;
using vantrel_platform::memory::BlockPool;
using vantrel_platform::memory::kBlockBytes;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(Block, IsWholeHugePagesOnAHugePageBoundary) {
  // The sizes sit around block edges; kBlockBytes + 1, for example, must get at least two blocks.
  for (const std::size_t asked : {std::size_t{1}, kBlockBytes, kBlockBytes + 1, 5 * kBlockBytes - 7}) {
    Block block = Block::map(asked);
    EXPECT_EQ(address(block.data()) % kBlockBytes, 0u) << asked;
    EXPECT_EQ(block.capacity() % kBlockBytes, 0u) << asked;
    EXPECT_GE(block.capacity(), asked);
    // Every byte can be written.
    std::memset(block.data(), 0x5a, block.capacity());
  }
}

TEST(Arena, AllocationsAreAlignedApartAndWritable) {
  Arena arena;
  struct Piece {
    char* p;
    std::size_t bytes;
  };
  std::vector<Piece> pieces;
  const std::size_t sizes[] = {1, 3, 8, 24, 100, 4096, kBlockBytes / 4, kBlockBytes / 4 + 1, 3 * kBlockBytes};
  const std::size_t alignments[] = {1, 2, 8, 16, 64};
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t bytes : sizes) {
      // The alignment rotates with round and size; round 0 with 3 bytes picks alignments[3], which
      // is 16.
      const std::size_t alignment = alignments[(round + bytes) % std::size(alignments)];
      auto* p = static_cast<char*>(arena.allocate(bytes, alignment));
      ASSERT_EQ(address(p) % alignment, 0u);
      // Each round writes its own byte value, so a later piece overlapping an earlier one would
      // show up in the checks below.
      std::memset(p, round & 0xff, bytes);
      pieces.push_back({p, bytes});
    }
  }
  // No two pieces overlap: each still holds what was written into it.
  std::set<std::uintptr_t> starts;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Each round pushed one piece per entry of sizes, so the index divided by that count recovers
    // the round.
    const int round = static_cast<int>(i / std::size(sizes));
    const auto& piece = pieces[i];
    EXPECT_TRUE(starts.insert(address(piece.p)).second);
    EXPECT_EQ(static_cast<unsigned char>(piece.p[0]), round & 0xff);
    EXPECT_EQ(static_cast<unsigned char>(piece.p[piece.bytes - 1]), round & 0xff);
  }
}

TEST(Arena, BlocksGoBackToThePoolAndTheNextArenaWritesTheSamePages) {
  BlockPool pool(8 * kBlockBytes);
  const void* first_small = nullptr;
  const void* first_large = nullptr;
  {
    Arena arena(&pool);
    first_small = arena.allocate(100, 8);
    first_large = arena.allocate(3 * kBlockBytes, 8);  // a block of its own
    // One block holds the small piece and three hold the large one.
    EXPECT_EQ(arena.reserved_bytes(), 4 * kBlockBytes);
    EXPECT_EQ(pool.kept_bytes(), 0u);
  }
  // Destroying the arena returns both blocks to the pool, within its bound of 8 blocks.
  EXPECT_EQ(pool.kept_bytes(), 4 * kBlockBytes);
  {
    Arena arena(&pool);
    // The smallest kept block that holds each request.
    EXPECT_EQ(arena.allocate(100, 8), first_small);
    EXPECT_EQ(arena.allocate(3 * kBlockBytes, 8), first_large);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    // Nothing kept: a new mapping.
    const void* fresh = arena.allocate(kBlockBytes, 8);
    EXPECT_NE(fresh, first_small);
    EXPECT_NE(fresh, first_large);
  }
  // 1 + 3 + the fresh block = 5 blocks kept.
  EXPECT_EQ(pool.kept_bytes(), 5 * kBlockBytes);
  {
    // No kept block holds these: both are new, and keeping either would pass the bound,
    // so both are unmapped.
    Arena a(&pool);
    Arena b(&pool);
    static_cast<void>(a.allocate(6 * kBlockBytes, 8));
    static_cast<void>(b.allocate(6 * kBlockBytes, 8));
  }
  // Keeping either 6-block mapping would take 5 + 6 = 11 blocks, past the bound of 8.
  EXPECT_EQ(pool.kept_bytes(), 5 * kBlockBytes);
}

TEST(Arena, ServesStandardContainers) {
  Arena arena;
  std::pmr::vector<std::pmr::string> texts(&arena);
  for (int i = 0; i < 100'000; ++i) texts.emplace_back(std::string(40, static_cast<char>('a' + i % 26)));
  // Element 27 was filled with 'a' + 27 % 26, which is 'b'.
  EXPECT_EQ(std::string_view(texts[27]), std::string(40, 'b'));
  EXPECT_EQ(texts.back().get_allocator().resource(), &arena);
  // The 100,000 strings hold 4,000,000 characters between them, so the arena must have reserved
  // more than that.
  EXPECT_GT(arena.reserved_bytes(), 100'000u * 40);
}

}  // namespace
