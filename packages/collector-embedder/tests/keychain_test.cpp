// Runs against the session's Secret Service (gnome-keyring); a missing service fails.
#include "collector_embedder/keychain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "vantrel_test/env.hpp"

namespace collector_embedder::keychain {
namespace {

// Each test gets its own organisation name, from the process id and a random number, so concurrent
// runs on the shared Secret Service do not collide. TearDown removes the item even when a test
// stopped early.
class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset(kSecretOverrideVariable);
    org_ = "test-org-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  }
  void TearDown() override { EXPECT_TRUE(remove(org_).ok()); }

  vantrel_test::ScopedEnv env_;
  std::string org_;
};

TEST_F(Keychain, StoreLoadReplaceRemove) {
  // A fresh organisation has no item: load succeeds with an empty optional rather than failing.
  const auto nothing = load(org_);
  ASSERT_TRUE(nothing.ok()) << nothing.error().chain_text();
  EXPECT_FALSE(nothing->has_value());
  ASSERT_TRUE(remove(org_).ok());  // nothing to remove is success

  ASSERT_TRUE(store(org_, "first").ok());
  // The second store replaces the first, and a UTF-8 value ("é") round-trips byte for byte.
  ASSERT_TRUE(store(org_, "second \xC3\xA9").ok());
  EXPECT_EQ(load(org_).value(), std::optional<std::string>("second \xC3\xA9"));
  // Lookup matches on the account too, so an organisation name with a suffix added finds nothing.
  EXPECT_FALSE(load(org_ + "-other")->has_value());  // matched on the account too

  ASSERT_TRUE(remove(org_).ok());
  EXPECT_FALSE(load(org_)->has_value());
}

TEST_F(Keychain, SecretThatIsNotUtf8IsAReadError) {
  // Writes raw invalid UTF-8 straight through the backend, bypassing store.
  ASSERT_TRUE(system_backend().put(kService, org_, "bad \xFF bytes").ok());
  const auto read = load(org_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "read Collector Credential from OS keychain");
}

TEST_F(Keychain, OverrideServesLoadOnly) {
  ASSERT_TRUE(store(org_, "from-keychain").ok());
  // Load serves the override for any organisation, the empty one included. It keeps the leading
  // spaces and turns the invalid byte 0xFF into U+FFFD (EF BF BD).
  env_.set(kSecretOverrideVariable, "  env secret \xFF");
  EXPECT_EQ(load(org_).value(), std::optional<std::string>("  env secret \xEF\xBF\xBD"));
  EXPECT_EQ(load("").value(), std::optional<std::string>("  env secret \xEF\xBF\xBD"));
  EXPECT_EQ(load("org-without-item").value(), std::optional<std::string>("  env secret \xEF\xBF\xBD"));

  // An empty override counts as unset, so load reads the keychain again.
  env_.set(kSecretOverrideVariable, "");
  EXPECT_EQ(load(org_).value(), std::optional<std::string>("from-keychain"));
}

TEST_F(Keychain, EmptyOrganisationIsRefused) {
  // Each call runs twice, once for ok() and once for its message; a call that succeeds maps to an
  // empty string, which fails the comparison.
  for (const auto& status : {load("").ok() ? std::string() : load("").error().message(),
                             store("", "x").ok() ? std::string() : store("", "x").error().message(),
                             remove("").ok() ? std::string() : remove("").error().message()}) {
    EXPECT_EQ(status, "open keychain entry");
  }
}

}  // namespace
}  // namespace collector_embedder::keychain
