/*
 * Checks how the config directory is chosen per platform and how the home directory is found,
 * using a table of cases and by changing HOME in this process.
 */
#include "collector_embedder/os_dirs.hpp"

#include <gtest/gtest.h>

namespace collector_embedder::os_dirs {
namespace {

TEST(OsDirs, ConfigDirPerPlatform) {
  struct Case {
    Platform platform;
    const char* xdg;
    const char* expected;
  };
  // On macOS the XDG value never matters. On Linux only an absolute one is taken, so an unset,
  // empty or relative value falls back to ~/.config.
  const Case cases[] = {
      {Platform::MacOS, nullptr, "/home/u/Library/Application Support"},
      {Platform::MacOS, "/xdg", "/home/u/Library/Application Support"},
      {Platform::Linux, nullptr, "/home/u/.config"},
      {Platform::Linux, "", "/home/u/.config"},
      {Platform::Linux, "relative/dir", "/home/u/.config"},
      {Platform::Linux, "/xdg/config", "/xdg/config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_dir("/home/u", c.platform, c.xdg), std::filesystem::path(c.expected))
        << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(OsDirs, HomeFromEnvironmentThenUserDatabase) {
  // HOME is copied before setenv, since getenv's pointer may not stay valid afterwards, and
  // restored at the end for later tests.
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(home_dir(), std::filesystem::path("/tmp/some-home"));
  // An empty HOME counts as unset, so home_dir must find the directory another way.
  setenv("HOME", "", 1);
  const auto from_db = home_dir();
  ASSERT_TRUE(from_db.has_value());  // the test user has a passwd entry
  EXPECT_FALSE(from_db->empty());
  if (saved) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace collector_embedder::os_dirs
