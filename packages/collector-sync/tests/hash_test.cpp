#include "collector_sync/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace collector_sync::hash {
namespace {

TEST(Sha256, KnownDigestsAsText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "sha256:59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {std::string(1000, 'x'), "sha256:44f8354494a5ba03ba1792a8d3e9c534c47a9181980fde7a3f44b06ef2ae7c7f"},
  };
  for (const auto& c : cases) {
    const std::string text = sha256_hex_text(c.bytes);
    EXPECT_EQ(text.size(), kSha256TextSize);
    EXPECT_EQ(text, c.text) << c.bytes.size();
    EXPECT_EQ(sha256_text(content_hash(c.bytes)), text);
  }
}

}  // namespace
}  // namespace collector_sync::hash
