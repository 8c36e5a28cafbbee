#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "collector_sync/assemble_units.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/discovery.hpp"
#include "collector_sync/hash.hpp"
#include "store_fixture.hpp"
#include "test_support.hpp"
#include "vantrel_test/deadline.hpp"

namespace collector_sync::discovery {
namespace {

using collector_contracts::enums::AgentSource;
using test_support::write_file;

TEST(HeadHash, CoversTheFirst4096Characters) {
  EXPECT_EQ(head_hash(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string long_text(5000, 'a');
  EXPECT_EQ(head_hash(long_text), hash::sha256_hex_text(long_text.substr(0, 4096)));
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\xe2\x82\xac";  // three bytes each
  EXPECT_EQ(head_hash(wide), hash::sha256_hex_text(wide.substr(0, 3 * 4096)));
}

TEST(HeadHash, OfBytesMatchesTheTextAndStopsAtAnInvalidByte) {
  // 16 KiB end inside a three-byte character; the first 4096 characters lie well before.
  std::string cut = "xx";
  while (cut.size() < 20000) cut += "\xe2\x82\xac";
  EXPECT_EQ(head_hash_of_bytes(cut), head_hash(cut));
  EXPECT_EQ(head_hash_of_bytes("abc\xff" + std::string(100, 'd')), head_hash("abc"));
}

// A cursor store in a temporary file, with rows written the way accepted uploads write them.
class SelectChanged : public test_support::StoreTest {
 protected:
  void put_row(const std::string& path, double mtime_ms, std::int64_t offset, const std::string& head,
               AgentSource source = AgentSource::Claude) {
    test_support::put_file_cursor(store_, source, path, mtime_ms, offset, head);
  }
  DiscoveredFile file(const std::string& name, std::string_view text, double mtime_ms = 5000) {
    write_file(dir_.path() / name, text);
    return DiscoveredFile{(dir_.path() / name).string(), mtime_ms, text.size()};
  }
  std::vector<std::string> select(std::vector<DiscoveredFile> files, std::int64_t cutoff = 0) {
    auto changed = select_changed(std::move(files), store_, AgentSource::Claude, cutoff);
    EXPECT_TRUE(changed.ok());
    std::vector<std::string> names;
    if (!changed.ok()) return names;
    for (const auto& f : *changed) names.push_back(std::filesystem::path(f.path).filename().string());
    return names;
  }
};

TEST_F(SelectChanged, TheTestsInTheirOrder) {
  const std::string text = "{\"a\":1}\n{\"b\":2}\n";
  const std::string head = head_hash(text);
  std::vector<DiscoveredFile> files;
  const auto add = [&](const std::string& name, std::string_view content, double row_mtime,
                       std::int64_t offset, const std::string& row_head) {
    files.push_back(file(name, content));
    put_row(files.back().path, row_mtime, offset, row_head);
  };
  files.push_back(file("no-row.jsonl", text));
  add("unchanged.jsonl", text, 5000, static_cast<std::int64_t>(text.size()), head);
  add("grown.jsonl", text + "{}\n", 5000, static_cast<std::int64_t>(text.size()), head);
  add("newer.jsonl", text, 4999.5, static_cast<std::int64_t>(text.size()), head);
  add("older.jsonl", text, 6000, static_cast<std::int64_t>(text.size()),
      head);  // time went back: not changed
  add("empty-head.jsonl", text, 5000, static_cast<std::int64_t>(text.size()), "");
  add("rewritten.jsonl", "{\"a\":9}\n{\"b\":2}\n", 5000, static_cast<std::int64_t>(text.size()), head);
  add("deleted.jsonl", text, 5000, static_cast<std::int64_t>(text.size()), head);
  std::filesystem::remove(dir_.path() / "deleted.jsonl");
  // Rows of another source do not apply.
  files.push_back(file("codex-row.jsonl", text));
  put_row(files.back().path, 5000, static_cast<std::int64_t>(text.size()), head, AgentSource::Codex);

  EXPECT_EQ(select(std::move(files)),
            (std::vector<std::string>{"no-row.jsonl", "grown.jsonl", "newer.jsonl", "empty-head.jsonl",
                                      "rewritten.jsonl", "deleted.jsonl", "codex-row.jsonl"}));
}

TEST_F(SelectChanged, TheCutoffIsInclusive) {
  EXPECT_EQ(select({file("at.jsonl", "{}", 1'000'000), file("before.jsonl", "{}", 999'999)}, 1'000'000),
            std::vector<std::string>{"at.jsonl"});
}

TEST_F(SelectChanged, AStoreFailureFailsTheWholeSelection) {
  auto files = std::vector<DiscoveredFile>{file("a.jsonl", "{}"), file("b.jsonl", "{}")};
  test_support::exec_sql(store_.connection(), "DROP TABLE file_cursors");
  // Files before the cutoff are dropped without asking the store.
  auto early = files;
  EXPECT_TRUE(select_changed(std::move(early), store_, AgentSource::Claude, 10'000).ok());
  EXPECT_FALSE(select_changed(std::move(files), store_, AgentSource::Claude, 0).ok());
}

TEST_F(SelectChanged, AnAssembledFileWithABadByteIsNotSelectedAgain) {
  std::string text = "{\"sessionId\":\"s\"}\n{\"cut\":\"\xe2\x82\"}\n";
  for (int i = 0; i < 2000; ++i) text += "{\"line\":\"\xc3\xa9\xc3\xa9\xc3\xa9\"}\n";
  const auto f = file("bad.jsonl", text);
  git::GitRemoteCache cache;
  const auto unit = assemble_units::assemble_sync_unit(f, AgentSource::Claude, cache);
  ASSERT_TRUE(unit.ok());
  const auto& c = std::get<sync_cycle::UnitCursor::File>(unit->cursor.value);
  put_row(c.file_path, c.mtime_ms, static_cast<std::int64_t>(c.byte_offset), c.content_hash_head);
  EXPECT_TRUE(select({f}).empty());
}

// A transcript swapped for a FIFO after the walk: its head is not read (the read would
// wait for a writer for ever), so it counts as changed and the unit read reports it.
TEST_F(SelectChanged, AFifoInPlaceOfATranscriptNeverBlocks) {
  const std::string text = "{\"a\":1}\n";
  const auto f = file("swapped.jsonl", text);
  put_row(f.path, f.mtime_ms, static_cast<std::int64_t>(text.size()), head_hash(text));
  std::filesystem::remove(f.path);
  ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
  std::vector<std::string> changed;
  const bool in_time = vantrel_test::finishes_within(
      std::chrono::seconds(10), [&] { changed = select({f}); },
      [&] { ::close(::open(f.path.c_str(), O_WRONLY | O_NONBLOCK)); });
  ASSERT_TRUE(in_time);
  EXPECT_EQ(changed, std::vector<std::string>{"swapped.jsonl"});
}

}  // namespace
}  // namespace collector_sync::discovery
