// A real new build installed into a temporary prefix by the old one, which then restarts
// into it; and an install directory this user cannot write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include "release_kit.hpp"
#include "vantrel_test/deadline.hpp"

namespace vantrel_desktop::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::gzip;
using testing::manifest_json;
using testing::read_file;
using testing::ReleaseServer;
using testing::Route;
using testing::SigningKey;
using testing::TempDir;

// Splits text at newlines. A final newline adds no empty element, and empty text gives an empty
// vector: "a\nb\n" gives {"a","b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The processes whose program is `path`.
std::vector<pid_t> processes_running(const fs::path& path) {
  // Lists /proc and keeps only all-digit entries, which are process directories; names such as
  // "self" are skipped.
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The error_code form does not throw, so a process that exits mid-scan or whose exe link
    // cannot be read is skipped.
    const auto exe = fs::read_symlink(entry.path() / "exe", ec);
    // A process counts only when its exe link text equals `path` exactly.
    if (!ec && exe == path) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Each test gets a fresh temporary prefix holding the old build at bin/vantrel-desktop, and a
// release server whose manifest offers 0.2.0 as a signed, gzipped copy of the new build.
class RestartTest : public ::testing::Test {
 protected:
  RestartTest() {
    // Others (the unprivileged run below) must reach the prefix and the report.
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directories(bin());
    fs::create_directories(out());
    fs::permissions(out(), fs::perms(0777));
    fs::copy_file(VANTREL_TEST_APP_OLD, installed());
    fs::permissions(installed(), fs::perms(0755));
    // The signature covers the compressed bytes together with a text naming the version and file,
    // so both must match what the program checks.
    const auto package = gzip(new_build_);
    const std::string package_path = "/download/0.2.0/vantrel-desktop.gz";
    // The manifest's download URL points back at this server, so the package route below must be
    // registered before any program is spawned.
    server_.route("/vantrel/desktop/latest.json",
                  Route{200, manifest_json("0.2.0", server_.url(package_path),
                                           key_.sign(package, "version:0.2.0 file:vantrel-desktop.gz"))});
    server_.route(package_path, Route{200, package});
  }

  ~RestartTest() override {
    // A read-only bin would outlive the temporary directory.
    std::error_code ec;
    // Uses the error_code overload so the destructor never throws, even when bin was never made
    // read-only.
    fs::permissions(bin(), fs::perms(0755), ec);
  }

  [[nodiscard]] fs::path bin() const { return root_.path() / "prefix" / "bin"; }
  [[nodiscard]] fs::path out() const { return root_.path() / "out"; }
  [[nodiscard]] fs::path installed() const { return bin() / "vantrel-desktop"; }
  [[nodiscard]] fs::path report() const { return out() / "report"; }

  // Builds the settings the test program reads from its environment. With stay true, the program
  // pauses after writing its result so the test can inspect the live process; with stay false, it
  // exits with a status.
  std::vector<std::string> env(bool stay) const {
    return {"VANTREL_TEST_APP_REPORT=" + report().string(),
            "VANTREL_TEST_APP_LOCK=" + (out() / "lock").string(),
            "VANTREL_TEST_APP_ENDPOINT=" + server_.url("/vantrel/desktop/latest.json"),
            "VANTREL_TEST_APP_KEY=" + key_.public_key(),
            std::string("VANTREL_TEST_APP_STAY=") + (stay ? "1" : "0")};
  }

  // Waits until the report holds a line starting with "result" or "failed", or `pid`
  // ended without one.
  std::vector<std::string> wait_for_report_end(pid_t pid) {
    std::vector<std::string> l;
    bool ended_early = false;
    // Each poll rereads the whole report. A last line starting with "result" or "failed" ends the
    // wait; otherwise a non-blocking waitpid tells whether the child already exited.
    const bool ended = vantrel_test::eventually(
        [&] {
          l = lines(read_file(report()));
          if (!l.empty() && (l.back().starts_with("result") || l.back().starts_with("failed"))) return true;
          int status = 0;
          // waitpid returns 0 while the child runs and −1 on error; only a return equal to pid
          // means the child ended and was reaped.
          if (::waitpid(pid, &status, WNOHANG) != pid) return false;
          // Recorded so the test never signals a pid it already reaped, since that pid may have
          // been reused.
          reaped_ = true;
          // The assignment also yields true, which stops the polling.
          return ended_early = true;
        },
        6 * vantrel_test::kPatience);
    // Checked before `ended`, because an early exit also makes eventually return true.
    if (ended_early) {
      ADD_FAILURE() << "the program ended early:\n" << read_file(report());
      return l;
    }
    if (ended) return l;
    ADD_FAILURE() << "no end in the report:\n" << read_file(report());
    // On timeout the report is read once more, so the caller compares against its latest contents.
    return lines(read_file(report()));
  }

  // Any leftover temporary or backup file beside the installed program fails this check.
  void expect_only_installed_in_bin() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin())) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("vantrel-desktop"));
  }

  bool reaped_ = false;
  TempDir root_;
  ReleaseServer server_;
  SigningKey key_;
  // Holds the new build's bytes, which the installed file must equal after a successful update.
  const std::string new_build_ = read_file(VANTREL_TEST_APP_NEW);
};

TEST_F(RestartTest, TheOldBuildInstallsTheNewOneAndRestartsIntoIt) {
  // stay=true keeps the restarted program paused, so processes_running can still find it.
  const pid_t pid = testing::spawn({installed().string()}, env(/*stay=*/true));
  const auto report_lines = wait_for_report_end(pid);
  // The same pid must appear in both "started" lines because the restart replaces the program
  // inside the same process.
  const std::string p = std::to_string(pid);
  EXPECT_THAT(report_lines,
              ElementsAre("started 0.1.25 " + p, R"(event {"status":"checking"})",
                          R"(event {"status":"installing","version":"0.2.0"})",
                          "log desktop update installed; restarting", "releasing",
                          // The same process, now the new program, holds the single-instance lock.
                          "started 0.2.0 " + p, R"(event {"status":"checking"})",
                          R"(event {"status":"upToDate","version":"0.2.0"})", "result 0.2.0"));
  // Exactly one process runs the installed program: the one started, no leftover.
  EXPECT_THAT(processes_running(installed()), ElementsAre(pid));
  EXPECT_EQ(read_file(installed()), new_build_);
  expect_only_installed_in_bin();
  // Ends the paused program unless wait_for_report_end already reaped it.
  if (!reaped_ && ::kill(pid, SIGTERM) == 0) testing::wait_exit(pid);
}

TEST_F(RestartTest, AnInstallDirectoryThisUserCannotWriteFailsClearly) {
  pid_t pid = 0;
  if (::geteuid() == 0) {
    // Root writes anywhere: run the program as an ordinary user, who cannot write bin.
    pid = testing::spawn(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", installed().string()},
        env(/*stay=*/false));
  } else {
    // Without root, removing write permission is enough; the destructor restores it afterwards.
    fs::permissions(bin(), fs::perms(0555));
    pid = testing::spawn({installed().string()}, env(/*stay=*/false));
  }
  // The test program returns 1 when install_latest failed.
  EXPECT_EQ(testing::wait_exit(pid), 1);
  const auto report_lines = lines(read_file(report()));
  // The first line is "started" with a varying pid, so the comparison below skips it.
  ASSERT_FALSE(report_lines.empty());
  EXPECT_THAT(
      std::vector<std::string>(report_lines.begin() + 1, report_lines.end()),
      ElementsAre(R"(event {"status":"checking"})", R"(event {"status":"installing","version":"0.2.0"})",
                  R"(event {"status":"failed"})", "log desktop update install failed",
                  "failed cannot install the update: " + bin().string() +
                      " is not writable by this user; update Vantrel Desktop the way it was installed"));
  // A failed install must leave the old build byte-for-byte in place.
  EXPECT_EQ(read_file(installed()), read_file(VANTREL_TEST_APP_OLD));
  expect_only_installed_in_bin();
}

}  // namespace
}  // namespace vantrel_desktop::update
