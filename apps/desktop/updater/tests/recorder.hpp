// A status store, event emitter and log in one, recording what the updater does.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vantrel_desktop/update/updater.hpp"

namespace vantrel_desktop::update::testing {

// Records stores, emissions and log lines in one sequence, so their order shows.
class Recorder : public StatusStore, public EventEmitter, public Log {
 public:
  void store_update_status(const UpdateStatus& status) override {
    const std::lock_guard lock(mutex_);
    stored_ = status;
    trail_.push_back("store " + to_json(status));
  }
  collector_contracts::error::Status<> emit(std::string_view name, const std::string& payload_json) override {
    const std::lock_guard lock(mutex_);
    // The state is already there when the event goes out.
    EXPECT_EQ(to_json(stored_), payload_json);
    if (fail_emit) return collector_contracts::error::Error("window gone");
    trail_.push_back("emit " + std::string(name) + " " + payload_json);
    events_.push_back(payload_json);
    return collector_contracts::error::Unit{};
  }
  void write(LogLevel level, std::string_view target, std::string_view message,
             const LogFields& fields) override {
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(target, "vantrel_desktop_lib::updater");
    std::string line = level == LogLevel::Info ? "INFO " : level == LogLevel::Warn ? "WARN " : "ERROR ";
    line += message;
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    logs_.push_back(line);
  }
  std::vector<std::string> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> logs() {
    const std::lock_guard lock(mutex_);
    return logs_;
  }
  std::vector<std::string> trail() {
    const std::lock_guard lock(mutex_);
    return trail_;
  }
  UpdateStatus stored() {
    const std::lock_guard lock(mutex_);
    return stored_;
  }
  bool fail_emit = false;

 private:
  std::mutex mutex_;
  UpdateStatus stored_;
  std::vector<std::string> trail_, events_, logs_;
};

}  // namespace vantrel_desktop::update::testing
