#include "vantrel_platform/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "vantrel_test/files.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace vantrel_platform::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  vantrel_test::TempDir dir_;
};

// Whatever is put where a regular file was expected fails at once: the read never
// blocks on a FIFO nor runs on for ever through a device.
TEST_F(FileTest, OnlyARegularFileIsRead) {
  const auto fifo = dir_.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir_.path() / "zero.jsonl";
  fs::create_symlink("/dev/zero", zero);
  const auto target = dir_.path() / "target.jsonl";
  vantrel_test::write_file(target, "{}\n");
  const auto link = dir_.path() / "link.jsonl";
  fs::create_symlink(target, link);

  struct Case {
    fs::path path;
    bool follow_links;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {fifo, true, 0, "not a regular file"},
      {zero, true, 0, "not a regular file"},
      {zero, false, ELOOP, ""},
      {link, false, ELOOP, ""},
      {dir_.path(), true, 0, "not a regular file"},
      {dir_.path() / "missing", true, ENOENT, ""},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(c.path, ReadOptions{1 << 20, Oversize::Fail, c.follow_links});
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(read.error().message, c.message) << c.path;
    }
    EXPECT_EQ(read.error().missing(), c.code == ENOENT) << c.path;
  }
  auto followed = read_regular_file(link, ReadOptions{1 << 20});
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(*followed, "{}\n");
}

TEST_F(FileTest, TheCapFailsOrTruncates) {
  const auto path = dir_.path() / "f";
  vantrel_test::write_file(path, "0123456789");
  struct Case {
    std::uint64_t cap;
    Oversize oversize;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {10, Oversize::Fail, true, "0123456789"},      {9, Oversize::Fail, false, "larger than 9 bytes"},
      {4, Oversize::Truncate, true, "0123"},         {0, Oversize::Truncate, true, ""},
      {100, Oversize::Truncate, true, "0123456789"},
  };
  std::string buffer = "left over";
  ReadBuffer kept;
  for (const auto& c : cases) {
    auto read = read_regular_file(path, ReadOptions{c.cap, c.oversize}, buffer);
    ASSERT_EQ(read.ok(), c.ok) << c.cap;
    EXPECT_EQ(c.ok ? buffer : read.error().message, c.text) << c.cap;
    // The reused, uncleared buffer reads the same.
    auto into_kept = read_regular_file(path, ReadOptions{c.cap, c.oversize}, kept);
    ASSERT_EQ(into_kept.ok(), c.ok) << c.cap;
    if (c.ok) {
      EXPECT_EQ(kept.view(), c.text) << c.cap;
    }
  }
}

// A kept buffer shows only what the last read filled, whether the file before it was
// longer or shorter, and after a failed read shows nothing.
TEST_F(FileTest, AReusedBufferShowsOnlyTheLastFile) {
  const auto longer = dir_.path() / "longer";
  const auto shorter = dir_.path() / "shorter";
  vantrel_test::write_file(longer, std::string(5000, 'L'));
  vantrel_test::write_file(shorter, "short");
  ReadBuffer buffer;
  const ReadOptions options{1 << 20};
  ASSERT_TRUE(read_regular_file(shorter.string(), options, buffer).ok());
  EXPECT_EQ(buffer.view(), "short");
  ASSERT_TRUE(read_regular_file(longer.string(), options, buffer).ok());
  EXPECT_EQ(buffer.view(), std::string(5000, 'L'));
  ASSERT_TRUE(read_regular_file(shorter.string(), options, buffer).ok());
  EXPECT_EQ(buffer.view(), "short");
  EXPECT_FALSE(read_regular_file((dir_.path() / "missing").string(), options, buffer).ok());
  EXPECT_TRUE(buffer.view().empty());

  ASSERT_TRUE(read_regular_file(longer.string(), options, buffer).ok());
  buffer.release_above(5000);  // fits: kept, still readable
  EXPECT_EQ(buffer.view().size(), 5000u);
  buffer.release_above(4999);
  EXPECT_TRUE(buffer.view().empty());
  ASSERT_TRUE(read_regular_file(shorter.string(), options, buffer).ok());
  EXPECT_EQ(buffer.view(), "short");
}

// Buffers given back serve later reads in the same storage: the smallest kept one that
// holds the file, else the largest, grown; none is kept beyond the pool's bound.
TEST_F(FileTest, APoolHandsBuffersOnAndKeepsNoMoreThanItsBound) {
  const auto small = dir_.path() / "small";
  const auto large = dir_.path() / "large";
  const auto larger = dir_.path() / "larger";
  vantrel_test::write_file(small, std::string(1000, 's'));
  vantrel_test::write_file(large, std::string(300 * 1024, 'l'));
  vantrel_test::write_file(larger, std::string(700 * 1024, 'L'));
  const ReadOptions options{1 << 20};
  ReadBufferPool pool(1 << 20);

  ReadBuffer first = pool.take(1000);
  ReadBuffer second = pool.take(300 * 1024);
  ASSERT_TRUE(read_regular_file(small.string(), options, first).ok());
  ASSERT_TRUE(read_regular_file(large.string(), options, second).ok());
  const char* const small_storage = first.view().data();
  pool.give_back(std::move(first));
  pool.give_back(std::move(second));

  // The smallest that holds the file.
  ReadBuffer taken = pool.take(1000);
  ASSERT_TRUE(read_regular_file(small.string(), options, taken).ok());
  EXPECT_EQ(taken.view().data(), small_storage);
  EXPECT_EQ(taken.view(), std::string(1000, 's'));
  // None holds it: the largest, grown, and the file read whole.
  ReadBuffer grown = pool.take(700 * 1024);
  EXPECT_GE(grown.capacity(), 300u * 1024);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  ASSERT_TRUE(read_regular_file(larger.string(), options, grown).ok());
  EXPECT_EQ(grown.view(), std::string(700 * 1024, 'L'));

  pool.give_back(std::move(grown));
  const std::size_t kept = pool.kept_bytes();
  EXPECT_GE(kept, 700u * 1024);
  // A second buffer of that size would pass the bound: it is freed, not kept.
  ReadBuffer beyond;
  ASSERT_TRUE(read_regular_file(larger.string(), options, beyond).ok());
  pool.give_back(std::move(beyond));
  EXPECT_EQ(pool.kept_bytes(), kept);
  pool.give_back(std::move(taken));
  EXPECT_LE(pool.kept_bytes(), std::size_t{1} << 20);
}

TEST_F(FileTest, AtomicWriteReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
  const auto old_mask = ::umask(022);
  const auto path = dir_.path() / "record.json";
  ASSERT_TRUE(write_file_atomically(path, "first", 0600).ok());
  ASSERT_TRUE(write_file_atomically(path, "second", 0600).ok());
  ::umask(old_mask);
  EXPECT_EQ(vantrel_test::read_file(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  // A directory that does not exist: an OS error, nothing left behind.
  auto failed = write_file_atomically(dir_.path() / "no" / "record.json", "x", 0600);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ENOENT);
  EXPECT_EQ(to_error(failed.error()).message(), "No such file or directory");
}

// Appending opens a regular file of its own and nothing else, without blocking, and
// leaves a descriptor that blocks as usual.
TEST_F(FileTest, AppendingOpensOnlyARegularFileAndFollowsNoLink) {
  const auto old_mask = ::umask(022);
  const auto created = dir_.path() / "new.log";
  auto opened = open_regular_for_appending(created, 0644);
  ::umask(old_mask);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & (O_NONBLOCK | O_APPEND | O_ACCMODE), O_APPEND | O_WRONLY);
  ASSERT_TRUE(fd::write_all(opened->get(), "two\n"));
  vantrel_test::write_file(dir_.path() / "old.log", "one\n");
  auto existing = open_regular_for_appending(dir_.path() / "old.log", 0644);
  ASSERT_TRUE(existing.ok());
  ASSERT_TRUE(fd::write_all(existing->get(), "two\n"));
  EXPECT_EQ(vantrel_test::read_file(dir_.path() / "old.log"), "one\ntwo\n");

  const auto fifo = dir_.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto read_fifo = dir_.path() / "read-fifo.log";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  const fd::UniqueFd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  const auto target = dir_.path() / "target.log";
  vantrel_test::write_file(target, "keep\n");
  const auto link = dir_.path() / "link.log";
  fs::create_symlink(target, link);
  const auto dangling = dir_.path() / "dangling.log";
  fs::create_symlink(dir_.path() / "nowhere.log", dangling);
  const auto null = dir_.path() / "null.log";
  fs::create_symlink("/dev/null", null);
  struct Case {
    fs::path path;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {fifo, ENXIO, "No such device or address"},
      {read_fifo, 0, "not a regular file"},
      {link, ELOOP, "Too many levels of symbolic links"},
      {dangling, ELOOP, "Too many levels of symbolic links"},
      {null, ELOOP, "Too many levels of symbolic links"},
      {dir_.path(), EISDIR, "Is a directory"},
  };
  for (const auto& c : cases) {
    auto refused = open_regular_for_appending(c.path, 0644);
    ASSERT_FALSE(refused.ok()) << c.path;
    EXPECT_EQ(refused.error(), (FileError{c.code, c.message})) << c.path;
  }
  EXPECT_EQ(vantrel_test::read_file(target), "keep\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere.log"));
}

}  // namespace
}  // namespace vantrel_platform::file
