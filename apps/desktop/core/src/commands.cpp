/*
 * Maps the page's named commands to handlers and answers each call once through a Reply.
 * Dispatcher::dispatch looks the name up in kCommands and refuses calls from any origin but the
 * page's own. It then runs the handler on the calling thread (Inline) or posts it to the task
 * runner with the Reply held in a shared pointer (Task). run_guarded turns exceptions into
 * rejections, and a Reply destroyed unanswered rejects itself, so a handler that returns without
 * answering still answers. Answers are JSON text: connection state, detected sources, recent
 * errors, an org id or null.
 */
#include "vantrel_desktop/commands.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>

#include "collector_contracts/json.hpp"
#include "collector_contracts/utf8.hpp"
#include "vantrel_desktop/app_dirs.hpp"

namespace vantrel_desktop::commands {

namespace cerr = collector_contracts::error;
namespace json = collector_contracts::json;
using collector_contracts::enums::AgentSource;
using engine::EngineCommand;

namespace {

constexpr std::string_view kTarget = logging::kTargetCommands;

// Shown to the page as where each source's files are read from; the empty string is returned only
// for a value outside the listed enumerators.
std::string_view location_of(AgentSource source) {
  switch (source) {
    case AgentSource::Claude:
      return "~/.claude/projects";
    case AgentSource::Codex:
      return "~/.codex/sessions";
    case AgentSource::Cursor:
      return "(Cursor state store)";
  }
  return "";
}

// Quotes text as a JSON string; bytes that are not valid UTF-8 go through utf8::lossy first, so
// the result is valid JSON text.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, collector_contracts::utf8::is_valid(text) ? std::string(text)
                                                                    : collector_contracts::utf8::lossy(text));
  return out;
}

// The window ignores a closed engine queue: the command is dropped silently.
void send(const Context& context, EngineCommand command) { (void)context.engine.send(command); }

// Inline handlers answer on the dispatching thread; Task handlers, which sign in, sync or update,
// are posted to context.tasks and answer when the runner gets to them.
enum class Runs { Inline, Task };
using Body = void (*)(const Context&, Reply&);

void run_connection_status(const Context& c, Reply& reply) {
  reply.resolve(to_json(connection_status(c.bus, *c.record, *c.keychain, *c.clock)));
}

void run_detect_sources(const Context& c, Reply& reply) {
  // An empty HOME counts as unset: counting below the working directory would be wrong.
  const auto home = app_dirs::sync_home();
  // With neither HOME nor USERPROFILE set, the call is rejected instead of detecting below a
  // relative path.
  if (!home) return reply.reject("could not resolve home directory");
  reply.resolve(sources_json(c.sources->detect(*home)));
}

// force=true signs in again even when a connection record exists; the answer is the org id as a
// JSON string, read back from the record after login.
void run_start_login(const Context& c, Reply& reply) {
  const auto result = c.connector->login(c.bus, true);
  if (!result.ok()) return reply.reject(result.error());
  const auto status = connection_status(c.bus, *c.record, *c.keychain, *c.clock);
  if (!status.org_id) return reply.reject("connected but no org id on disk");
  reply.resolve(json_string(*status.org_id));
}

// Signs in first only if no connection record loads, then queues the command; the reply resolves
// once it is queued, not when the engine has run it.
void ensure_then_send(const Context& c, Reply& reply, EngineCommand command) {
  const auto result = c.connector->ensure_connected(c.bus);
  if (!result.ok()) return reply.reject(result.error());
  send(c, command);
  reply.resolve("null");
}

void run_start_syncing(const Context& c, Reply& reply) {
  ensure_then_send(c, reply, EngineCommand::StartSyncing);
}
void run_run_sync(const Context& c, Reply& reply) { ensure_then_send(c, reply, EngineCommand::SyncNow); }

// Pause and resume need no connection; they only queue the command.
void run_pause(const Context& c, Reply& reply) {
  send(c, EngineCommand::Pause);
  reply.resolve("null");
}

void run_resume(const Context& c, Reply& reply) {
  send(c, EngineCommand::Resume);
  reply.resolve("null");
}

void run_disconnect(const Context& c, Reply& reply) {
  const auto result = disconnect(c);
  if (!result.ok()) return reply.reject(result.error());
  reply.resolve("null");
}

void run_recent_errors(const Context& c, Reply& reply) { reply.resolve(recent_errors_json(c.ring.recent())); }

void run_clear_errors(const Context& c, Reply& reply) {
  c.ring.clear();
  reply.resolve("null");
}

// A browser that fails to open is only logged: the page gets null either way.
void run_open_dashboard(const Context& c, Reply& reply) {
  if (const auto opened = c.opener->open(dashboard_url()); !opened.ok()) {
    logging::error(kTarget, "failed to open dashboard", {{"error", opened.error().message()}});
  }
  reply.resolve("null");
}

void run_update_to_latest(const Context& c, Reply& reply) {
  // updater is null in builds without self-update; otherwise the updater's JSON text is passed
  // through as the answer.
  if (c.updater == nullptr) return reply.reject("updates are not available in this build");
  auto result = c.updater->update_to_latest();
  if (!result.ok()) return reply.reject(result.error().chain_text());
  reply.resolve(std::move(result).value());
}

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// dispatch scans this array by name; the count in the type must equal the entries listed.
constexpr std::array<Command, 12> kCommands = {{
    {"connection_status", Runs::Inline, run_connection_status},
    {"detect_sources", Runs::Inline, run_detect_sources},
    {"start_login", Runs::Task, run_start_login},
    {"start_syncing", Runs::Task, run_start_syncing},
    {"run_sync", Runs::Task, run_run_sync},
    {"pause", Runs::Inline, run_pause},
    {"resume", Runs::Inline, run_resume},
    {"disconnect", Runs::Inline, run_disconnect},
    {"recent_errors", Runs::Inline, run_recent_errors},
    {"clear_errors", Runs::Inline, run_clear_errors},
    {"open_dashboard", Runs::Inline, run_open_dashboard},
    {"update_to_latest", Runs::Task, run_update_to_latest},
}};

// Runs a command so that its call is answered whatever happens inside it.
void run_guarded(const Command& command, const Context& context, Reply& reply) {
  try {
    command.body(context, reply);
  } catch (const std::exception& e) {
    reply.reject(std::string(command.name) + " failed: " + e.what());
  } catch (...) {
    reply.reject(std::string(command.name) + " failed: an exception of unknown type");
  }
}

}  // namespace

// A record that fails to load counts as not connected.
bool is_connected(ports::ConnectionRecord& record) {
  const auto loaded = record.load();
  return loaded.ok() && loaded->has_value();
}

// Builds the page's status from one bus snapshot plus fresh reads of the record and keychain. With
// no record, or an unreadable one, only sync and update are filled. expired compares expires_at
// with the clock in Unix milliseconds, so expires_at equal to now already counts as expired.
ConnectionStatus connection_status(const state::AppStateBus& bus, ports::ConnectionRecord& record,
                                   ports::Keychain& keychain, ports::Clock& clock) {
  const state::AppState snapshot = bus.snapshot();
  ConnectionStatus out;
  out.sync = std::string(snapshot.sync.text());
  out.update = snapshot.update;
  const auto loaded = record.load();
  if (!loaded.ok() || !loaded->has_value()) return out;
  const auto& connection = **loaded;
  out.connected = true;
  out.org_id = connection.org_id;
  const auto secret = keychain.load(connection.org_id);
  out.credential_present = secret.ok() && secret->has_value();
  out.expired = connection.expires_at <= clock.unix_ms();
  return out;
}

// Hand-written JSON with a fixed key order; org_id is written as null when absent, and update is
// embedded as its own JSON object.
std::string to_json(const ConnectionStatus& status) {
  std::string out = "{\"connected\":";
  json::write_bool(out, status.connected);
  out += ",\"org_id\":";
  if (status.org_id) {
    out += json_string(*status.org_id);
  } else {
    json::write_null(out);
  }
  out += ",\"credential_present\":";
  json::write_bool(out, status.credential_present);
  out += ",\"expired\":";
  json::write_bool(out, status.expired);
  out += ",\"sync\":";
  json::write_string(out, status.sync);
  out += ",\"update\":";
  out += updater::to_json(status.update);
  out += '}';
  return out;
}

std::string sources_json(const std::vector<collector_embedder::sources::DetectedSource>& sources) {
  std::string out = "[";
  for (const auto& entry : sources) {
    // A size above 1 means something already follows the opening bracket, so every entry but the
    // first is preceded by a comma.
    if (out.size() > 1) out += ',';
    out += "{\"source\":";
    json::write_string(out, collector_contracts::enums::text(entry.source));
    // supported is written as true for every detected source.
    out += ",\"supported\":true,\"location\":";
    json::write_string(out, location_of(entry.source));
    out += ",\"file_count\":" + std::to_string(entry.file_count) + "}";
  }
  out += ']';
  return out;
}

std::string recent_errors_json(const std::vector<state::RecentError>& errors) {
  std::string out = "[";
  for (const auto& entry : errors) {
    if (out.size() > 1) out += ',';
    out += "{\"level\":" + json_string(entry.level) + ",\"message\":" + json_string(entry.message) + "}";
  }
  out += ']';
  return out;
}

std::string_view builtin_dashboard_url() { return VANTREL_DASHBOARD_URL; }

// An unset, non-UTF-8 or blank VANTREL_WEB_URL falls back to the built-in URL; any other value is
// used exactly as set, untrimmed.
std::string dashboard_url() {
  const char* value = std::getenv("VANTREL_WEB_URL");
  if (value == nullptr) return std::string(builtin_dashboard_url());
  const std::string_view text(value);
  if (!collector_contracts::utf8::is_valid(text) || collector_contracts::utf8::is_blank(text)) {
    return std::string(builtin_dashboard_url());
  }
  return std::string(text);
}

// Removes the keychain secret before clearing the record, so a failed removal leaves the record in
// place and the disconnect can be retried. On success it queues Pause and refreshes the bus's org
// id, also when nothing was connected.
cerr::Status<std::string> disconnect(const Context& context) {
  auto loaded = context.record->load();
  if (!loaded.ok()) {
    // salvage is consulted only when load fails; a failure on a record that still parses is
    // returned as the error.
    const auto salvage = context.record->salvage();
    if (!salvage.unparsable) return loaded.error().chain_text();
    // A record that no longer parses would otherwise block the disconnect for good.
    if (salvage.org_id) {
      if (const auto removed = context.keychain->remove(*salvage.org_id); !removed.ok()) {
        return removed.error().chain_text();
      }
    }
    if (const auto cleared = context.record->clear(); !cleared.ok()) return cleared.error().chain_text();
  } else if (loaded->has_value()) {
    if (const auto removed = context.keychain->remove((*loaded)->org_id); !removed.ok()) {
      return removed.error().chain_text();
    }
    if (const auto cleared = context.record->clear(); !cleared.ok()) return cleared.error().chain_text();
  }
  send(context, EngineCommand::Pause);
  engine::refresh_connection(context.bus, *context.record);
  return cerr::Unit{};
}

// Answers a call left unanswered, such as a task the runner drops or a handler that returns
// without replying.
Reply::~Reply() {
  if (deliver_) reject("the command ended without an answer");
}

// deliver_ is moved out and nulled before the call, so any later resolve or reject, including one
// made from inside deliver, does nothing.
void Reply::resolve(std::string json) {
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(true, std::move(json));
}

void Reply::reject(std::string_view text) {
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  // A rejection's payload is the text quoted as a JSON string.
  deliver(false, json_string(text));
}

// Returns false only for an unknown command; every path answers call.reply. The scan keeps the
// last match, which with unique names is the only one.
bool Dispatcher::dispatch(Call call) const {
  const Command* command = nullptr;
  for (const auto& candidate : kCommands) {
    if (candidate.name == call.command) command = &candidate;
  }
  if (command == nullptr) {
    call.reply.reject("command " + call.command + " not found");
    return false;
  }
  // Only the application's own page may drive the collector.
  if (call.origin != page_origin_) {
    call.reply.reject("command " + call.command + " is not allowed from this page");
    return true;
  }
  if (command->runs == Runs::Inline) {
    run_guarded(*command, context_, call.reply);
    return true;
  }
  // The task owns the reply; a task the runner drops unrun answers through its end.
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  // command points into the static kCommands, and the lambda copies context_, so the task does not
  // depend on this Dispatcher staying alive.
  context_.tasks->post([command, context = context_, reply] { run_guarded(*command, context, *reply); });
  return true;
}

}  // namespace vantrel_desktop::commands
