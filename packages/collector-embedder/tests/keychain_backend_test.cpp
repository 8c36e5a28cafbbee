// The keychain functions over a backend the caller passes in; no Secret Service needed.
#include <gtest/gtest.h>

#include "collector_embedder/keychain.hpp"
#include "vantrel_test/env.hpp"

namespace collector_embedder::keychain {
namespace {

namespace cerr = collector_contracts::error;

// Every operation fails with the same "locked" message, so the expectations below show only the
// step context that load, store and remove add around it.
class Failing final : public Backend {
 public:
  cerr::Result<std::optional<std::string>> find(std::string_view, std::string_view) override {
    return cerr::Error("locked");
  }
  cerr::Status<> put(std::string_view, std::string_view, std::string_view) override {
    return cerr::Error("locked");
  }
  cerr::Status<> erase(std::string_view, std::string_view) override { return cerr::Error("locked"); }
};

TEST(KeychainBackend, TheInjectedBackendHoldsTheItemsAndNamesTheFailedStep) {
  vantrel_test::ScopedEnv env;
  // The override is cleared first, because when it is set, load never asks the backend.
  env.unset(kSecretOverrideVariable);
  MemoryBackend memory;
  ASSERT_TRUE(store(memory, "org-1", "secret").ok());
  EXPECT_EQ(load(memory, "org-1").value(), std::optional<std::string>("secret"));
  // The item is stored under kService with the organisation as account, as the direct backend read
  // shows.
  EXPECT_EQ(memory.find(kService, "org-1").value(), std::optional<std::string>("secret"));
  EXPECT_FALSE(load(memory, "org-2")->has_value());
  ASSERT_TRUE(remove(memory, "org-1").ok());
  // Removing an item that is already gone still succeeds.
  ASSERT_TRUE(remove(memory, "org-1").ok());
  EXPECT_FALSE(load(memory, "org-1")->has_value());

  Failing failing;
  EXPECT_EQ(load(failing, "org-1").error().chain_text(),
            "read Collector Credential from OS keychain: locked");
  EXPECT_EQ(store(failing, "org-1", "s").error().chain_text(),
            "write Collector Credential to OS keychain: locked");
  EXPECT_EQ(remove(failing, "org-1").error().chain_text(),
            "remove Collector Credential from OS keychain: locked");
  // An empty organisation fails with "open keychain entry" rather than the wrapped "locked"
  // message.
  EXPECT_EQ(store(failing, "", "s").error().message(), "open keychain entry");

  env.set(kSecretOverrideVariable, "from-env");
  // With the override set, load succeeds even over a failing backend.
  EXPECT_EQ(load(failing, "org-1").value(), std::optional<std::string>("from-env"));
}

}  // namespace
}  // namespace collector_embedder::keychain
