// The sync state machine: which actions an event asks for in each state.
#pragma once

#include <cstdint>
#include <vector>

namespace collector_sync::orchestrator {

enum class OrchestratorState : std::uint8_t {
  Idle = 0,
  Syncing = 1,
  Backfilling = 2,
  Paused = 3,
  Failed = 4
};

enum class OrchestratorEvent : std::uint8_t {
  Resume = 0,
  Pause = 1,
  ScheduledSync = 2,
  BackfillRequested = 3,
  ManualSync = 4,
  CycleSucceeded = 5,
  CycleFailed = 6,
};

enum class OrchestratorAction : std::uint8_t {
  Resume = 0,
  StopScheduling = 1,
  StartSync = 2,
  StartBackfill = 3,
  CancelInFlight = 4,
};

class Orchestrator {
 public:
  explicit Orchestrator(OrchestratorState state = OrchestratorState::Idle) : state_(state) {}

  // Moves to the event's state and returns the actions to carry out, in order.
  std::vector<OrchestratorAction> apply(OrchestratorEvent event);

  [[nodiscard]] OrchestratorState state() const { return state_; }

 private:
  OrchestratorState state_;
};

}  // namespace collector_sync::orchestrator
