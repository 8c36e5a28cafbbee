#include "collector_sync/git.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "collector_sync/git_remote.hpp"
#include "test_support.hpp"
#include "vantrel_test/env.hpp"

namespace collector_sync::git {
namespace {

using test_support::make_repo;
using test_support::read_file;
using test_support::sh;
using test_support::TempDir;
using test_support::write_script;

TEST(LookupGitMetadata, RepositoryWithRemoteAndBranch) {
  TempDir dir;
  const auto repo = dir.path() / "repo";
  make_repo(repo);
  sh(repo, "git remote add origin 'https://someone:token@Host-A/Team/App.git' && git checkout -qb feature/x");
  std::filesystem::create_directories(repo / "sub/dir");
  GitRemoteCache cache;
  const auto answer = lookup_git_metadata(cache, (repo / "sub/dir").string());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->toplevel, repo.string());
  EXPECT_EQ(answer->remote_url, "https://someone:token@Host-A/Team/App.git");
  EXPECT_EQ(answer->branch, "feature/x");
}

TEST(LookupGitMetadata, DetachedHeadWithoutRemote) {
  TempDir dir;
  const auto repo = dir.path() / "repo";
  make_repo(repo);
  sh(repo, "git checkout -q --detach HEAD");
  GitRemoteCache cache;
  const auto answer = lookup_git_metadata(cache, repo.string());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->toplevel, repo.string());
  EXPECT_EQ(answer->branch, std::nullopt);
  EXPECT_EQ(answer->remote_url, std::nullopt);
}

TEST(LookupGitMetadata, NoRepositoryOrNoDirectoryIsAbsentAndRemembered) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "plain");
  // Keep git from finding a repository above the temporary directory.
  setenv("GIT_CEILING_DIRECTORIES", dir.path().string().c_str(), 1);
  GitRemoteCache cache;
  for (const auto& d : {(dir.path() / "plain").string(), (dir.path() / "missing").string(), std::string()}) {
    EXPECT_EQ(lookup_git_metadata(cache, d), std::nullopt) << d;
    const auto remembered = cache.peek(d);
    ASSERT_TRUE(remembered.has_value()) << d;
    EXPECT_EQ(*remembered, std::nullopt);
  }
  unsetenv("GIT_CEILING_DIRECTORIES");
}

// A stand-in git that logs each call, so a test can see which queries ran.
class FakeGit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "work");
    log_ = (dir_.path() / "calls.log").string();
  }
  GitCommand command(std::string_view body, std::chrono::milliseconds timeout = kGitTimeout) {
    const auto script =
        write_script(dir_.path() / "git", "echo \"$@\" >> '" + log_ + "'\n" + std::string(body));
    return GitCommand{script.string(), timeout};
  }
  std::string work() const { return (dir_.path() / "work").string(); }
  TempDir dir_;
  std::string log_;
};

constexpr std::string_view kAnswers =
    "case \"$1 $2\" in\n"
    "  'rev-parse --show-toplevel') echo /top ;;\n"
    "  'rev-parse --abbrev-ref') echo HEAD ;;\n"
    "  *) exit 1 ;;\n"
    "esac\n";

TEST_F(FakeGit, RunsTheThreeQueriesOnceAndTheCacheAnswersAfterwards) {
  GitRemoteCache cache;
  const auto git = command(kAnswers);
  const auto first = lookup_git_metadata(cache, work(), git);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->toplevel, "/top");
  EXPECT_EQ(first->branch, std::nullopt);  // "HEAD" is a detached head
  EXPECT_EQ(first->remote_url, std::nullopt);
  EXPECT_EQ(lookup_git_metadata(cache, work(), git), first);
  const std::string calls = read_file(log_);
  EXPECT_NE(calls.find("rev-parse --show-toplevel\n"), std::string::npos);
  EXPECT_NE(calls.find("rev-parse --abbrev-ref HEAD\n"), std::string::npos);
  EXPECT_NE(calls.find("config --get remote.origin.url\n"), std::string::npos);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3);

  // The same directory written with a trailing slash is another entry.
  lookup_git_metadata(cache, work() + "/", git);
  const std::string after = read_file(log_);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 6);
}

TEST_F(FakeGit, ATopLevelQueryThatHangsIsKilledAndReaped) {
  const auto pid_file = (dir_.path() / "pid").string();
  const auto git = command(
      "case \"$2\" in --show-toplevel) echo $$ > '" + pid_file + "'; exec sleep 30 ;; esac\necho answer\n",
      std::chrono::milliseconds(300));
  GitRemoteCache cache;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_git_metadata(cache, work(), git), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const pid_t pid = std::stoi(read_file(pid_file));
  // A zombie would still answer kill(pid, 0): the child is gone only when it was reaped.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(FakeGit, TheCollectorSecretDoesNotReachTheChild) {
  setenv("VANTREL_COLLECTOR_SECRET", "s3cret", 1);
  setenv("VANTREL_OTHER_VARIABLE", "kept", 1);
  const auto env_file = (dir_.path() / "env").string();
  const auto out = run_git(work(), {"status"}, command("env > '" + env_file + "'\necho done\n"));
  unsetenv("VANTREL_COLLECTOR_SECRET");
  unsetenv("VANTREL_OTHER_VARIABLE");
  EXPECT_EQ(out, "done");
  const std::string env = read_file(env_file);
  EXPECT_EQ(env.find("VANTREL_COLLECTOR_SECRET"), std::string::npos);
  EXPECT_NE(env.find("VANTREL_OTHER_VARIABLE=kept"), std::string::npos);
}

TEST_F(FakeGit, TheChildInheritsOnlyItsStandardStreams) {
  // A socket of ours that is not close-on-exec, like a pooled HTTP connection.
  const int inherited = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inherited, 3);
  const auto fds_file = (dir_.path() / "fds").string();
  const auto out = run_git(work(), {"status"}, command("ls /proc/$$/fd > '" + fds_file + "'\necho done\n"));
  close(inherited);
  EXPECT_EQ(out, "done");
  // The shell's own standard streams, plus whatever it opens to run ls.
  std::istringstream listed(read_file(fds_file));
  for (std::string fd; std::getline(listed, fd);) {
    EXPECT_NE(fd, std::to_string(inherited)) << "the child holds our descriptor";
  }
}

TEST_F(FakeGit, OutputRules) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"printf ' \\t top level \\n\\n'\n", "top level"},
      {"printf 'x\\377y\\n'\n", std::nullopt},                  // not UTF-8
      {"printf '  \\n'\n", std::nullopt},                       // blank
      {"echo out; exit 3\n", std::nullopt},                     // failed
      {"exec 1>&-; sleep 0.2; echo late >&2\n", std::nullopt},  // closes its output, then exits 0: no output
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_git(work(), {"q"}, command(c.body)), c.expected) << c.body;
  }
  EXPECT_EQ(run_git(work(), {"q"}, GitCommand{(dir_.path() / "no-such-git").string()}), std::nullopt);
  EXPECT_EQ(run_git((dir_.path() / "missing").string(), {"q"}, command("echo x\n")), std::nullopt);
}

TEST(GitRemoteCache, TheFirstAnswerWins) {
  GitRemoteCache cache;
  EXPECT_EQ(cache.peek("/a"), std::nullopt);
  const GitMetadata first{"/a", std::nullopt, "main"};
  EXPECT_EQ(cache.freeze("/a", first), first);
  EXPECT_EQ(cache.freeze("/a", std::nullopt), first);
  EXPECT_EQ(cache.peek("/a"), std::optional<std::optional<GitMetadata>>(first));
}

TEST(NormalizeGitRemote, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Host-A/Team/App.git", "host-a/Team/App"},
      {"https://someone@Host-A:8443/Team/App.git/", "host-a/Team/App"},
      {"ssh://git@Host-A:2222/team/app", "host-a/team/app"},
      {"git@Host-A:team/app.git", "host-a/team/app"},
      {"ssh://git@[fd00::1]:22/team/app.git", "[fd00::1]/team/app"},
      {"https://Host-A", ""},
      {"file:///srv/app.git", ""},
      {"/srv/app.git", ""},
      {"Host-A:team/app/.git", "host-a/team/app/"},
      {"https://Host-A/.git", ""},
      {" \t https://Host-A/Team/App.git \n", "host-a/Team/App"},
      {"https://Host-A/Team/App.GIT", "host-a/Team/App.GIT"},
      {"https://user:p@ss@Host-A/team/app", "host-a/team/app"},
      {"https://x-token:ghp_secret@host/team/app.git", "host/team/app"},
      {":team/app", ""},
      {"local/dir:team/app", ""},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(git_remote::normalize_git_remote(url), expected) << url;
  }
}

// A transcript's working directory may be a repository somebody else wrote, with an
// executable named "git" in it. An empty or relative PATH entry ahead of the real git
// must not make us run it.
TEST(LookupGitMetadata, NeverRunsAGitFromTheWorkingDirectory) {
  TempDir dir;
  const auto repo = dir.path() / "repo";
  make_repo(repo);
  const auto marker = dir.path() / "planted-git-ran";
  write_script(repo / "git", "touch '" + marker.string() + "'\necho /planted\n");
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (const std::string& entries : {":" + path, ".:" + path, "repo:" + path}) {
    vantrel_test::ScopedEnv env;
    env.set("PATH", entries);
    const vantrel_test::ScopedWorkingDir cwd(dir.path());
    for (const auto& command : {GitCommand{}, GitCommand::resolved()}) {
      GitRemoteCache cache;
      const auto answer = lookup_git_metadata(cache, repo.string(), command);
      ASSERT_TRUE(answer.has_value()) << entries;
      EXPECT_EQ(answer->toplevel, repo.string()) << entries;
      EXPECT_FALSE(std::filesystem::exists(marker)) << entries;
    }
  }
  // Resolved once: an absolute path, found on the absolute entries.
  vantrel_test::ScopedEnv env;
  env.set("PATH", ":" + path);
  EXPECT_TRUE(GitCommand::resolved().program.starts_with('/'));
}

}  // namespace
}  // namespace collector_sync::git
