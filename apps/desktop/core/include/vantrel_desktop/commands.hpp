// The native side of the window's page: twelve named commands, each answered exactly
// once with a JSON value or one JSON string holding the error text, and the queries
// other parts use as well.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/connector.hpp"
#include "vantrel_desktop/engine.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_desktop/ports.hpp"
#include "vantrel_desktop/state.hpp"

namespace vantrel_desktop::commands {

// True when the state directory resolves and holds a connection record; false when no
// record is saved and when either step fails. Errors are dropped without a log line.
bool is_connected(ports::ConnectionRecord& record);

struct ConnectionStatus {
  bool connected = false;
  std::optional<std::string> org_id;  // null whenever not connected
  bool credential_present = false;
  bool expired = false;  // expires_at <= now
  std::string sync;      // the SyncStatus text
  updater::UpdateStatus update;

  bool operator==(const ConnectionStatus&) const = default;
};

// The saved connection, its credential and expiry, and one snapshot's sync and update.
// Never fails: every read error counts as the thing being absent, without a log line.
ConnectionStatus connection_status(const state::AppStateBus& bus, ports::ConnectionRecord& record,
                                   ports::Keychain& keychain, ports::Clock& clock);

// The compact JSON answers, keys in their fixed order.
std::string to_json(const ConnectionStatus& status);
std::string sources_json(const std::vector<collector_embedder::sources::DetectedSource>& sources);
std::string recent_errors_json(const std::vector<state::RecentError>& errors);

// VANTREL_WEB_URL exactly as set when it is set, valid UTF-8 and not blank; otherwise
// the built-in dashboard.
std::string dashboard_url();
// The built-in dashboard URL (a setting of the build).
std::string_view builtin_dashboard_url();

// The long-lived objects the commands use.
struct Context {
  state::AppStateBus bus;
  engine::EngineHandle engine;
  connector::Connector* connector;
  logging::ErrorRing ring;
  ports::ConnectionRecord* record;
  ports::Keychain* keychain;
  ports::Sources* sources;
  ports::Clock* clock;
  ports::Opener* opener;
  ports::Updater* updater;  // nothing: the update command fails
  ports::TaskRunner* tasks;
};

// The disconnect command: remove the credential, then the record, pause the engine and
// publish the absent organisation. A record that cannot be parsed is removed as well
// (after its organisation's credential, when one can still be read from it), so the
// binding can always be cleared. The first failing step ends it with its chain as one
// line; the engine is then not paused.
collector_contracts::error::Status<std::string> disconnect(const Context& context);

// One answer to one call of the page, given exactly once: the first answer counts, and a
// reply dropped unanswered answers with an error of its own.
class Reply {
 public:
  // `ok` true: `json` is the value; false: `json` is one JSON string, the error text.
  using Deliver = std::function<void(bool ok, std::string json)>;

  explicit Reply(Deliver deliver) : deliver_(std::move(deliver)) {}
  Reply(Reply&& other) noexcept : deliver_(std::move(other.deliver_)) { other.deliver_ = nullptr; }
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  ~Reply();

  void resolve(std::string json);
  void reject(std::string_view text);
  [[nodiscard]] bool answered() const { return !deliver_; }

 private:
  Deliver deliver_;
};

struct Call {
  std::string command;
  std::string origin;  // where the page that called was loaded from, as the adapter saw it
  Reply reply;
};

// Selects a command by its whole name, byte for byte. Inline commands run on the calling
// thread; task commands are posted to the context's task runner and answer when they
// end. Calls from any origin but the application's own page are refused, and an unknown
// name gets the not-found error; in both cases nothing runs. An exception in a command
// answers with its text.
class Dispatcher {
 public:
  Dispatcher(Context context, std::string page_origin)
      : context_(std::move(context)), page_origin_(std::move(page_origin)) {}

  // False when the name is none of the twelve (the call was answered with the
  // not-found error).
  bool dispatch(Call call) const;

 private:
  Context context_;
  std::string page_origin_;
};

}  // namespace vantrel_desktop::commands
