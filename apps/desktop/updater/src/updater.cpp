/*
 * Runs one update attempt: check for an offered update, download and install it, then restart.
 * Each step publishes a status through `set_status`, which stores it and then emits it as an
 * event. Every failure after the lock is taken goes through `fail`, which publishes Failed and
 * logs an error. `update_to_latest` wraps `install_latest`, whose only success is the up-to-date
 * case, so its outcome always carries the running version.
 */
#include "vantrel_desktop/update/updater.hpp"

#include "collector_contracts/json.hpp"

namespace vantrel_desktop::update {

namespace cerr = collector_contracts::error;

namespace {

// Publishes Failed, logs `message` at ERROR with the error's text (and the version when
// one is known) and gives the text back as the failure.
UpdateFailure fail(UpdateContext& context, std::string_view message, const cerr::Error& error,
                   const std::string* version = nullptr) {
  set_status(context.store, context.events, context.log, UpdateStatus::failed());
  LogFields fields{{"error", error.message()}};
  if (version != nullptr) fields.emplace_back("version", *version);
  context.log.write(LogLevel::Error, kLogTarget, message, fields);
  return UpdateFailure{error.message()};
}

}  // namespace

std::string to_json(const UpdateOutcome& outcome) {
  std::string out = "{\"currentVersion\":";
  collector_contracts::json::write_string(out, outcome.current_version);
  out += '}';
  return out;
}

void set_status(StatusStore& store, EventEmitter& events, Log& log, const UpdateStatus& status) {
  store.store_update_status(status);
  // A failed emit is only logged as a warning. The status is already stored, and the update
  // carries on.
  const auto emitted = events.emit(kStatusEvent, to_json(status));
  if (!emitted) {
    log.write(LogLevel::Warn, kLogTarget, "failed to emit desktop update status",
              {{"error", emitted.error().message()}});
  }
}

cerr::Result<std::string, UpdateFailure> install_latest(UpdateContext& context, UpdateState& state) {
  // With try_to_lock, a concurrent call fails at once with kAlreadyRunning instead of waiting.
  // That early return neither publishes a status nor logs.
  std::unique_lock guard(state.lock, std::try_to_lock);
  if (!guard.owns_lock()) return UpdateFailure{std::string(kAlreadyRunning)};

  set_status(context.store, context.events, context.log, UpdateStatus::checking());
  auto updater = context.facility.build();
  if (!updater) return fail(context, "desktop updater initialization failed", updater.error());

  auto offered = (*updater)->check();
  if (!offered) return fail(context, "desktop update check failed", offered.error());
  // An empty optional means no newer release is offered, so the running version is reported as up
  // to date.
  if (!*offered) {
    set_status(context.store, context.events, context.log, UpdateStatus::up_to_date(context.running_version));
    return context.running_version;
  }

  const OfferedUpdate& update = **offered;
  set_status(context.store, context.events, context.log, UpdateStatus::installing(update.version));
  const auto installed = (*updater)->download_and_install(update);
  if (!installed) return fail(context, "desktop update install failed", installed.error(), &update.version);

  context.log.write(LogLevel::Info, kLogTarget, "desktop update installed; restarting",
                    {{"version", update.version}});
  // Returns only when the new program could not be started.
  const cerr::Error not_restarted = (*updater)->restart();
  // This path always ends in Failed, because restart returns only when it did not succeed.
  return fail(context, "desktop update restart failed", not_restarted, &update.version);
}

cerr::Result<UpdateOutcome, UpdateFailure> update_to_latest(UpdateContext& context, UpdateState& state) {
  auto result = install_latest(context, state);
  if (!result) return std::move(result).error();
  return UpdateOutcome{std::move(*result)};
}

}  // namespace vantrel_desktop::update
