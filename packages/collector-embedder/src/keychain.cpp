// Threads: any thread may use a backend. MemoryBackend's mutex guards its items and is
// taken alone; the Secret Service backend keeps no state of its own.
#include "collector_embedder/keychain.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

#include "collector_contracts/utf8.hpp"

namespace collector_embedder::keychain {

namespace cerr = collector_contracts::error;
using vantrel_platform::locking::Lock;

namespace {

const SecretSchema* schema() {
  // Items are keyed by two string attributes, "service" and "account"; the entry with a null name
  // ends the attribute list. With SECRET_SCHEMA_NONE, lookups also match the schema name, so only
  // items stored under this schema are found.
  static const SecretSchema kSchema = {"dev.vantrel.CollectorCredential",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of the GError and frees it. A null error, or one without a message, gives a
// generic text; this is the path when a store reports failure without setting an error.
cerr::Error take_error(GError* error) {
  cerr::Error out(error != nullptr && error->message != nullptr ? error->message : "secret service error");
  if (error != nullptr) g_error_free(error);
  return out;
}

class SecretServiceBackend final : public Backend {
 public:
  cerr::Result<std::optional<std::string>> find(std::string_view service, std::string_view account) override {
    const std::string s(service);
    const std::string a(account);
    GError* error = nullptr;
    // The binary lookup: a secret that is not UTF-8 is a read error, not a missing item.
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                            "account", a.c_str(), nullptr);
    // When an error is set, any value that was also returned is released first, so nothing leaks
    // on the failure path.
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return take_error(error);
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // The length-based copy keeps embedded NUL bytes; null data gives an empty secret. The UTF-8
    // check afterwards turns a non-text secret into an error, not a missing item.
    std::string secret(data != nullptr ? data : "", data != nullptr ? length : 0);
    secret_value_unref(value);
    if (!collector_contracts::utf8::is_valid(secret)) return cerr::Error("stored secret is not valid UTF-8");
    return std::optional<std::string>(std::move(secret));
  }

  cerr::Status<> put(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service);
    const std::string a(account);
    const std::string label = "Collector Credential (" + s + ", " + a + ")";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(value);
    // A false result with no GError still fails, through take_error's generic text.
    if (error != nullptr || !stored) return take_error(error);
    return cerr::Unit{};
  }

  cerr::Status<> erase(std::string_view service, std::string_view account) override {
    const std::string s(service);
    const std::string a(account);
    GError* error = nullptr;
    // The boolean result is ignored and only the error is checked, so clearing an item that does
    // not exist counts as success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (error != nullptr) return take_error(error);
    return cerr::Unit{};
  }
};

// Runs before any backend call, so an empty org id never reaches the Secret Service or the memory
// map.
cerr::Status<> check_entry(std::string_view account) {
  if (kService.empty()) return cerr::Error("empty service").context("open keychain entry");
  if (account.empty()) return cerr::Error("empty account").context("open keychain entry");
  return cerr::Unit{};
}

}  // namespace

// A function-local static, built once on first use; C++ makes that initialisation thread-safe, and
// every caller shares this one instance.
Backend& system_backend() {
  static SecretServiceBackend backend;
  return backend;
}

cerr::Result<std::optional<std::string>> MemoryBackend::find(std::string_view service,
                                                             std::string_view account) {
  const Lock lock(mutex_);
  const auto it = items_.find(std::pair<std::string, std::string>(service, account));
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

cerr::Status<> MemoryBackend::put(std::string_view service, std::string_view account,
                                  std::string_view secret) {
  const Lock lock(mutex_);
  // insert_or_assign replaces any existing secret, so a second store for the same pair overwrites
  // the first.
  items_.insert_or_assign(std::pair<std::string, std::string>(service, account), std::string(secret));
  return cerr::Unit{};
}

cerr::Status<> MemoryBackend::erase(std::string_view service, std::string_view account) {
  const Lock lock(mutex_);
  // Erasing a pair that is absent is a no-op, matching the Secret Service backend, where a missing
  // item is not an error.
  items_.erase(std::pair<std::string, std::string>(service, account));
  return cerr::Unit{};
}

cerr::Result<std::optional<std::string>> load(Backend& backend, std::string_view org_id) {
  // A non-empty override variable takes precedence over every backend and skips the account check,
  // so it is returned even for an empty org id. It goes through utf8::lossy, whereas backend reads
  // reject invalid UTF-8.
  if (const char* value = std::getenv(kSecretOverrideVariable); value != nullptr && *value != '\0') {
    return std::optional<std::string>(collector_contracts::utf8::lossy(value));
  }
  VANTREL_RETURN_IF_ERROR(check_entry(org_id));
  auto found = backend.find(kService, org_id);
  // Failures gain a context naming the operation; success passes through unchanged, including an
  // empty optional for a missing item.
  if (!found.ok()) return std::move(found).error().context("read Collector Credential from OS keychain");
  return found;
}

cerr::Status<> store(Backend& backend, std::string_view org_id, std::string_view secret) {
  VANTREL_RETURN_IF_ERROR(check_entry(org_id));
  auto stored = backend.put(kService, org_id, secret);
  if (!stored.ok()) return std::move(stored).error().context("write Collector Credential to OS keychain");
  return stored;
}

cerr::Status<> remove(Backend& backend, std::string_view org_id) {
  VANTREL_RETURN_IF_ERROR(check_entry(org_id));
  auto erased = backend.erase(kService, org_id);
  if (!erased.ok()) return std::move(erased).error().context("remove Collector Credential from OS keychain");
  return erased;
}

// The overloads without a backend always use the shared system backend.
cerr::Result<std::optional<std::string>> load(std::string_view org_id) {
  return load(system_backend(), org_id);
}

cerr::Status<> store(std::string_view org_id, std::string_view secret) {
  return store(system_backend(), org_id, secret);
}

cerr::Status<> remove(std::string_view org_id) { return remove(system_backend(), org_id); }

}  // namespace collector_embedder::keychain
