// The Collector Credential in the user's keychain: one generic-password item per
// organisation, service "vantrel-collector", the organisation id as account. Never kept
// in a plain file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collector_contracts/error.hpp"
#include "vantrel_platform/locking.hpp"

namespace collector_embedder::keychain {

inline constexpr std::string_view kService = "vantrel-collector";
// When set and not empty, `load` returns it for every organisation.
inline constexpr const char* kSecretOverrideVariable = "VANTREL_COLLECTOR_SECRET";

// The platform's store of generic-password items, keyed by (service, account). Errors
// carry the store's own text.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual collector_contracts::error::Result<std::optional<std::string>> find(std::string_view service,
                                                                              std::string_view account) = 0;
  // Adds the item, or replaces the secret of the one that exists.
  virtual collector_contracts::error::Status<> put(std::string_view service, std::string_view account,
                                                   std::string_view secret) = 0;
  // Nothing to remove is success.
  virtual collector_contracts::error::Status<> erase(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (libsecret) on Linux.
Backend& system_backend();

// Items in memory only, for a shell run without a keychain and for tests. Thread-safe.
class MemoryBackend final : public Backend {
 public:
  collector_contracts::error::Result<std::optional<std::string>> find(std::string_view service,
                                                                      std::string_view account) override
      VANTREL_EXCLUDES(mutex_);
  collector_contracts::error::Status<> put(std::string_view service, std::string_view account,
                                           std::string_view secret) override VANTREL_EXCLUDES(mutex_);
  collector_contracts::error::Status<> erase(std::string_view service, std::string_view account) override
      VANTREL_EXCLUDES(mutex_);

 private:
  vantrel_platform::locking::Mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_ VANTREL_GUARDED_BY(mutex_);
};

// The credential in `backend`, or nothing when the organisation has no item. The
// override variable, when set, wins over every backend.
collector_contracts::error::Result<std::optional<std::string>> load(Backend& backend,
                                                                    std::string_view org_id);
collector_contracts::error::Status<> store(Backend& backend, std::string_view org_id,
                                           std::string_view secret);
// `delete` in the other forms of this interface; that word is reserved in C++.
collector_contracts::error::Status<> remove(Backend& backend, std::string_view org_id);

// The same over system_backend().
collector_contracts::error::Result<std::optional<std::string>> load(std::string_view org_id);
collector_contracts::error::Status<> store(std::string_view org_id, std::string_view secret);
collector_contracts::error::Status<> remove(std::string_view org_id);

}  // namespace collector_embedder::keychain
