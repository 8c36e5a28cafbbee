// Real processes: the single-instance hand-over, the exit and the opener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "collector_embedder/login.hpp"
#include "fakes.hpp"
#include "vantrel_desktop/app_dirs.hpp"
#include "vantrel_desktop/lib.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_desktop/ports.hpp"
#include "vantrel_desktop/single_instance.hpp"

namespace vantrel_desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cerr = collector_contracts::error;

constexpr const char* kIdentifier = "dev.vantrel.desktop";

// A child process with pipes on its standard input and output.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VANTREL_DESKTOP_CHILD));
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(VANTREL_DESKTOP_CHILD, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output; nothing after the timeout or at the end of output.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status; nothing when it has not ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 5s) {
    int status = 0;
    if (!testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout))
      return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
  }
  std::string name() const { return id_ + "-" + std::to_string(::getuid()); }
  fs::path runtime() const { return dir_.path() / name(); }
  fs::path data_instance() const { return dir_.path() / "data" / id_ / "instance"; }
  std::string id_ = kIdentifier;
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(SingleInstance, ASecondLaunchHandsOverAndEnds) {
  Child first({"instance", kIdentifier});
  ASSERT_EQ(first.line(), "primary");
  const auto started = std::chrono::steady_clock::now();
  Child second({"instance", kIdentifier});
  EXPECT_EQ(second.line(), "secondary delivered");
  EXPECT_EQ(second.wait(2s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(first.line(), "show");
  EXPECT_EQ(single_instance::runtime_dir(kIdentifier), runtime());
  struct stat info {};
  ASSERT_EQ(::stat(runtime().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(SingleInstance, AKilledInstanceIsTakenOver) {
  {
    Child first({"instance", kIdentifier});
    ASSERT_EQ(first.line(), "primary");
    first.kill9();
  }
  EXPECT_TRUE(fs::exists(runtime() / "instance.sock"));  // left behind
  Child next({"instance", kIdentifier});
  EXPECT_EQ(next.line(), "primary");
  Child later({"instance", kIdentifier});
  EXPECT_EQ(later.line(), "secondary delivered");
  EXPECT_EQ(next.line(), "show");
}

TEST_F(SingleInstance, AnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Child first({"instance", kIdentifier});
  ASSERT_EQ(first.line(), "primary");
  const auto runtime = this->runtime();
  const auto socket_path = runtime / "instance.sock";
  // Open the way for the other user, so only the peer check stands between.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(runtime.c_str(), 0755);
  ::chmod(socket_path.c_str(), 0777);
  const pid_t intruder = ::fork();
  if (intruder == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    // The instance may already have closed the connection: no SIGPIPE for that.
    (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);
    char c;
    (void)!::read(fd, &c, 1);  // until the instance closes the connection
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(intruder, &status, 0), intruder);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not reach the socket";
  EXPECT_EQ(first.line(300ms), std::nullopt);  // no show for them
  ::chmod(runtime.c_str(), 0700);
  Child own({"instance", kIdentifier});
  EXPECT_EQ(own.line(), "secondary delivered");
  EXPECT_EQ(first.line(), "show");
}

constexpr uid_t kOtherUser = 65534;

// Where the runtime directory is not ours alone, another user's files there never keep
// us from starting: the lock and the socket move to a private directory in the data
// directory, hand-over and all; where that is not ours either, the launch runs alone.
class DirectoryNotOursAlone : public SingleInstance {
 protected:
  struct Case {
    const char* name;
    bool needs_root;                // to act as another user
    std::function<bool()> prepare;  // false: could not be set up
    const char* first;              // the first launch's line, up to any ':'
  };

  void SetUp() override {
    SingleInstance::SetUp();
    // A name of this test's own: /tmp is shared with everything else on the machine.
    id_ = "dev.vantrel.instance-test-" + std::to_string(::getpid());
  }
  void TearDown() override { fs::remove_all(tmp()); }

  fs::path tmp() const { return fs::path("/tmp") / name(); }
  fs::path shared() const { return dir_.path() / "shared"; }

  // Somebody else's directory under our name, where another user could make it.
  static bool squat(const fs::path& path) {
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
  }

  // A private runtime directory of ours in shared(), which whoever can write or owns it
  // could swap for another.
  bool runtime_in_shared() {
    fs::create_directories(shared() / "runtime");
    env_.set("XDG_RUNTIME_DIR", (shared() / "runtime").string());
    return ::chmod((shared() / "runtime").c_str(), 0700) == 0;
  }

  // The cases that need root, or those that do not.
  std::vector<Case> cases(bool needing_root) {
    const Case all[] = {
        {"no runtime directory, our name taken in /tmp", true,
         [this] {
           env_.unset("XDG_RUNTIME_DIR");
           return squat(tmp());
         },
         "primary"},
        {"a runtime directory anybody can write, our name taken there", true,
         [this] {
           fs::create_directories(shared());
           ::chmod(shared().c_str(), 01777);
           env_.set("XDG_RUNTIME_DIR", shared().string());
           return squat(shared() / name());
         },
         "primary"},
        {"a private runtime directory, our name another user's", true, [this] { return squat(runtime()); },
         "primary"},
        {"a runtime directory of ours in one anybody can write", false,
         [this] { return runtime_in_shared() && ::chmod(shared().c_str(), 0777) == 0; }, "primary"},
        {"a runtime directory of ours in another user's", true,
         [this] { return runtime_in_shared() && ::chown(shared().c_str(), kOtherUser, kOtherUser) == 0; },
         "primary"},
        {"a private runtime directory, our name open to all", false,
         [this] {
           fs::create_directories(runtime());
           return ::chmod(runtime().c_str(), 0777) == 0;
         },
         "primary"},
        {"a private runtime directory, our name a link to a directory of ours", false,
         [this] {
           fs::create_directories(dir_.path() / "elsewhere");
           ::chmod((dir_.path() / "elsewhere").c_str(), 0700);
           fs::create_directory_symlink(dir_.path() / "elsewhere", runtime());
           return true;
         },
         "primary"},
        {"neither directory ours", true,
         [this] {
           env_.unset("XDG_RUNTIME_DIR");
           fs::create_directories(data_instance().parent_path());
           return squat(tmp()) && squat(data_instance());
         },
         "unguarded"},
        {"neither directory private", false,
         [this] {
           fs::create_directories(runtime());
           ::chmod(runtime().c_str(), 0777);
           fs::create_directories(data_instance());
           return ::chmod(data_instance().c_str(), 0755) == 0;
         },
         "unguarded"},
    };
    std::vector<Case> chosen;
    for (const auto& c : all) {
      if (c.needs_root == needing_root) chosen.push_back(c);
    }
    return chosen;
  }

  void expect_launches(const Case& c) {
    SCOPED_TRACE(c.name);
    SingleInstance::SetUp();
    for (const auto& path : {runtime(), shared(), tmp(), dir_.path() / "data", dir_.path() / "elsewhere"}) {
      fs::remove_all(path);
    }
    ASSERT_TRUE(c.prepare());
    Child first({"instance", id_});
    const auto line = first.line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->substr(0, line->find(':')), c.first) << *line;
    Child second({"instance", id_});
    if (std::string_view(c.first) == "primary") {
      // The hand-over, from a private directory in the data directory.
      EXPECT_EQ(second.line(), "secondary delivered");
      EXPECT_EQ(first.line(), "show");
      EXPECT_TRUE(fs::exists(data_instance() / "instance.sock"));
      struct stat info {};
      ASSERT_EQ(::lstat(data_instance().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700U);
    } else {
      EXPECT_EQ(second.line().value_or("").substr(0, 10), "unguarded:");  // it starts as well
      EXPECT_NE(line->find("not a private directory of this user"), std::string::npos) << *line;
    }
    // Nothing was made in a directory of somebody else's, nor through the link.
    for (const auto& path :
         {runtime(), shared() / name(), tmp(), data_instance(), dir_.path() / "elsewhere"}) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 ||
          (info.st_uid == ::getuid() && path != dir_.path() / "elsewhere"))
        continue;
      EXPECT_FALSE(fs::exists(path / "instance.lock")) << path;
      EXPECT_FALSE(fs::exists(path / "instance.sock")) << path;
    }
    first.close_stdin();
    second.close_stdin();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
  }
};

TEST_F(DirectoryNotOursAlone, IsNeverUsed) {
  for (const auto& c : cases(/*needing_root=*/false)) expect_launches(c);
}

TEST_F(DirectoryNotOursAlone, IsNeverUsedWhenAnotherUserHoldsOurName) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const auto& c : cases(/*needing_root=*/true)) expect_launches(c);
}

TEST(Exit, OnlyARequestWithACodeEnds) {
  const struct {
    std::optional<int> code;
    bool cancelled;
  } cases[] = {
      {std::nullopt, true},  // the last window closed
      {0, false},            // the tray's quit
      {1, false},
  };
  for (const auto& c : cases) {
    lib::ExitRequest event{c.code};
    lib::on_run_event(event);
    EXPECT_EQ(event.cancelled, c.cancelled) << c.code.value_or(-1);
  }
}

TEST(Exit, QuitEndsWithZeroAfterTheLogLineWhileThreadsRun) {
  const testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.path().string());
  env.unset("VANTREL_LOG");
  Child child({"quit", kIdentifier});
  EXPECT_EQ(child.wait(10s), 0);
  const auto logs = dir.path() / kIdentifier / "logs";
  std::string content;
  for (const auto& entry : fs::directory_iterator(logs)) content += testing::read_file(entry.path());
  EXPECT_NE(content.find("\"message\":\"quitting\""), std::string::npos);
}

// Every child of this process that is a zombie.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = testing::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state == 'Z') out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// The working directory, changed for a test and put back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(previous_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path previous_;
};

// The desktop's opener and the sign-in's are one: each must start xdg-open the same way.
TEST(Opener, OneArgumentAbsolutePathOnlyNoDescriptorsNoSecretOwnSessionNoZombie) {
  struct Case {
    const char* name;
    std::function<cerr::Status<>(const std::string&)> open;
  };
  const Case cases[] = {
      {"desktop", [](const std::string& target) { return ports::system_opener().open(target); }},
      {"sign-in",
       [](const std::string& target) { return collector_embedder::login::open_in_browser(target); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    testing::ScopedEnv env;
    const auto bin = dir.path() / "bin";
    const auto out = dir.path() / "out";
    testing::write_file(bin / "xdg-open",
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$#\" > \"$STUB_OUT.count\"\n"
                        "printf '%s' \"$1\" > \"$STUB_OUT.arg\"\n"
                        "env > \"$STUB_OUT.env\"\n"
                        "ls /proc/$$/fd > \"$STUB_OUT.fds\"\n"
                        "cat /proc/$$/stat > \"$STUB_OUT.stat\"\n"
                        "mv \"$STUB_OUT.stat\" \"$STUB_OUT.done\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // Programs of that name where an empty or relative PATH entry would find them: the
    // working directory may be a repository somebody else wrote.
    const auto work = dir.path() / "work";
    for (const auto& planted : {work / "xdg-open", work / "rel" / "xdg-open"}) {
      testing::write_file(planted, "#!/bin/sh\ntouch \"$STUB_OUT.planted\"\n");
      ::chmod(planted.c_str(), 0755);
    }
    const ScopedCwd cwd(work);
    env.set("PATH", ":.:rel:" + bin.string() + ":" + std::getenv("PATH"));
    env.set("STUB_OUT", out.string());
    env.set("VANTREL_COLLECTOR_SECRET", "do-not-pass");
    // Descriptors of ours without close-on-exec, low and high.
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 3);
    const int high = ::dup2(low, 251);
    ASSERT_EQ(high, 251);
    const std::string target = "https://example.test/a b?x=1&y=$(id) 'q' \"z\" \xFF";
    const auto opened = c.open(target);
    ::close(low);
    ::close(high);
    ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(out.string() + ".done"); }));
    EXPECT_FALSE(fs::exists(out.string() + ".planted"));
    EXPECT_EQ(testing::read_file(out.string() + ".count"), "1\n");
    EXPECT_EQ(testing::read_file(out.string() + ".arg"), target);
    const std::string child_env = testing::read_file(out.string() + ".env");
    EXPECT_EQ(child_env.find("VANTREL_COLLECTOR_SECRET"), std::string::npos);
    EXPECT_NE(child_env.find("STUB_OUT="), std::string::npos);  // the rest is passed on
    // Only 0-2 of ours: what the shell opens itself for running the script may be there.
    std::istringstream fds(testing::read_file(out.string() + ".fds"));
    for (std::string fd; std::getline(fds, fd);) {
      EXPECT_NE(fd, std::to_string(low));
      EXPECT_NE(fd, std::to_string(high));
    }
    // Its own session: the session id (field 6) is its own pid (field 1).
    const std::string stat = testing::read_file(out.string() + ".done");
    int pid = 0;
    int session = 0;
    const auto close = stat.rfind(')');
    ASSERT_EQ(std::sscanf(stat.c_str(), "%d", &pid), 1);
    ASSERT_EQ(std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %d", &session), 1);
    EXPECT_EQ(session, pid);
    EXPECT_TRUE(testing::eventually([] { return zombie_children().empty(); }));
  }
}

TEST(Opener, RefusesWhatXdgOpenWouldReadAsAnOptionAndFailsWithoutIt) {
  const auto refused = ports::system_opener().open("--help");
  ASSERT_FALSE(refused.ok());
  testing::ScopedEnv env;
  // Not on an absolute PATH entry: only a relative one holds it.
  const testing::TempDir dir;
  testing::write_file(dir.path() / "xdg-open", "#!/bin/sh\n");
  ::chmod((dir.path() / "xdg-open").c_str(), 0755);
  const ScopedCwd cwd(dir.path());
  env.set("PATH", ".:/nonexistent");
  const auto missing = ports::system_opener().open("https://example.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "start xdg-open");
  EXPECT_EQ(missing.error().chain_text(), "start xdg-open: program not found: xdg-open");
}

}  // namespace
}  // namespace vantrel_desktop
