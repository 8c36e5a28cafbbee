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

// Everything the reader gives, `piece` bytes at a time.
std::string read_in_pieces(RegularFileReader& reader, std::size_t piece) {
  std::string out;
  std::string room(piece, '\0');
  for (;;) {
    auto n = reader.read(room.data(), room.size());
    if (!n.ok()) return "error: " + n.error().message;
    if (*n == 0) return out;
    out.append(room, 0, *n);
  }
}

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
  // By name, and as the last name in its directory held open.
  const auto read = [](const fs::path& path, bool through_dir, const ReadOptions& options) {
    if (!through_dir) return read_regular_file(path, options);
    auto dir = open_directory(path.parent_path());
    EXPECT_TRUE(dir.ok()) << path;
    return read_regular_file_in(*dir, path.filename(), options);
  };
  for (const bool through_dir : {false, true}) {
    SCOPED_TRACE(through_dir ? "through the directory" : "by name");
    for (const auto& c : cases) {
      auto got = read(c.path, through_dir, ReadOptions{1 << 20, Oversize::Fail, c.follow_links});
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().code, c.code) << c.path;
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().message, c.message) << c.path;
      }
      EXPECT_EQ(got.error().missing(), c.code == ENOENT) << c.path;
    }
    auto followed = read(link, through_dir, ReadOptions{1 << 20});
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(*followed, "{}\n");
  }
}

// One opening of a file holds its lock at a time, in this process as in any other: a
// second opening waits out its wait in vain until the first is closed.
TEST_F(FileTest, AnExclusiveLockIsHeldByOneOpeningAtATime) {
  const auto path = dir_.path() / "lock";
  vantrel_test::write_file(path, "");
  fd::UniqueFd first(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  fd::UniqueFd second(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lock_exclusive(first, std::chrono::milliseconds(0)).value(), true);
  EXPECT_EQ(lock_exclusive(second, std::chrono::milliseconds(30)).value(), false);
  first.reset();
  EXPECT_EQ(lock_exclusive(second, std::chrono::milliseconds(0)).value(), true);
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
  for (const auto& c : cases) {
    auto read = read_regular_file(path, ReadOptions{c.cap, c.oversize}, buffer);
    ASSERT_EQ(read.ok(), c.ok) << c.cap;
    EXPECT_EQ(c.ok ? buffer : read.error().message, c.text) << c.cap;
    // Read a few bytes at a time, the file gives the same.
    auto reader = RegularFileReader::open(path, ReadOptions{c.cap, c.oversize});
    ASSERT_EQ(reader.ok(), c.ok) << c.cap;
    if (!c.ok) {
      EXPECT_EQ(reader.error().message, c.text) << c.cap;
      continue;
    }
    EXPECT_EQ(reader->size(), c.text.size()) << c.cap;
    EXPECT_EQ(read_in_pieces(*reader, 3), c.text) << c.cap;
  }
}

// A reader gives what the file held when it was opened: bytes appended later are left
// out, and a file cut short ends where it now ends.
TEST_F(FileTest, AReaderGivesNoMoreThanTheFileHeldWhenOpened) {
  const auto path = dir_.path() / "f";
  vantrel_test::write_file(path, "0123456789");
  auto grown = RegularFileReader::open(path, ReadOptions{1 << 20});
  ASSERT_TRUE(grown.ok());
  vantrel_test::write_file(path, "0123456789 and more");
  EXPECT_EQ(read_in_pieces(*grown, 4), "0123456789");

  auto cut = RegularFileReader::open(path, ReadOptions{1 << 20});
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(::truncate(path.c_str(), 6), 0);
  EXPECT_EQ(read_in_pieces(*cut, 4), "012345");
  char byte = 0;
  auto after = cut->read(&byte, 1);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 0u);
}

// The kernel's own files report size 0; they are read to their end, within the cap, and
// refused where a regular file would be.
TEST_F(FileTest, AKernelFileIsReadToItsEndWithinTheCap) {
  const std::string path = "/proc/self/status";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0);
  auto whole = read_kernel_file(path, 1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->rfind("Name:\t", 0), 0u) << *whole;
  EXPECT_EQ(whole->back(), '\n');
  // Exactly its size fits; a byte less does not.
  auto exact = read_kernel_file("/proc/self/cmdline", 1 << 20);
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(read_kernel_file("/proc/self/cmdline", exact->size()).ok());
  auto short_cap = read_kernel_file("/proc/self/cmdline", exact->size() - 1);
  ASSERT_FALSE(short_cap.ok());
  EXPECT_EQ(short_cap.error().message, "larger than " + std::to_string(exact->size() - 1) + " bytes");

  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& refused : {fifo, fs::path("/proc/self"), dir_.path() / "missing"}) {
    EXPECT_FALSE(read_kernel_file(refused, 1 << 20).ok()) << refused;
  }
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
