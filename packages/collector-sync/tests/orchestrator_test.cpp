#include "collector_sync/orchestrator.hpp"

#include <gtest/gtest.h>

namespace collector_sync::orchestrator {
namespace {

using A = OrchestratorAction;
using E = OrchestratorEvent;
using S = OrchestratorState;

// The whole transition table: every event in every state.
TEST(Orchestrator, TransitionTable) {
  struct Cell {
    S new_state;
    std::vector<A> actions;
  };
  const S states[] = {S::Idle, S::Syncing, S::Backfilling, S::Paused, S::Failed};
  const E events[] = {E::Resume,     E::Pause,          E::ScheduledSync, E::BackfillRequested,
                      E::ManualSync, E::CycleSucceeded, E::CycleFailed};
  // table[event][state]
  const std::vector<std::vector<Cell>> table = {
      // Resume
      {{S::Idle, {}}, {S::Syncing, {}}, {S::Backfilling, {}}, {S::Idle, {A::Resume}}, {S::Idle, {A::Resume}}},
      // Pause
      {{S::Paused, {A::StopScheduling}},
       {S::Paused, {A::CancelInFlight, A::StopScheduling}},
       {S::Paused, {A::CancelInFlight, A::StopScheduling}},
       {S::Paused, {}},
       {S::Paused, {}}},
      // ScheduledSync
      {{S::Syncing, {A::StartSync}},
       {S::Syncing, {}},
       {S::Backfilling, {}},
       {S::Paused, {}},
       {S::Failed, {}}},
      // BackfillRequested
      {{S::Backfilling, {A::StartBackfill}},
       {S::Syncing, {}},
       {S::Backfilling, {}},
       {S::Paused, {}},
       {S::Failed, {}}},
      // ManualSync
      {{S::Syncing, {A::StartSync}},
       {S::Syncing, {}},
       {S::Backfilling, {}},
       {S::Paused, {}},
       {S::Failed, {}}},
      // CycleSucceeded
      {{S::Idle, {}}, {S::Idle, {}}, {S::Idle, {}}, {S::Paused, {}}, {S::Failed, {}}},
      // CycleFailed
      {{S::Idle, {}},
       {S::Failed, {A::StopScheduling}},
       {S::Failed, {A::StopScheduling}},
       {S::Paused, {}},
       {S::Failed, {}}},
  };
  for (std::size_t e = 0; e < std::size(events); ++e) {
    for (std::size_t s = 0; s < std::size(states); ++s) {
      Orchestrator orchestrator(states[s]);
      EXPECT_EQ(orchestrator.apply(events[e]), table[e][s].actions) << "event " << e << " state " << s;
      EXPECT_EQ(orchestrator.state(), table[e][s].new_state) << "event " << e << " state " << s;
    }
  }
}

}  // namespace
}  // namespace collector_sync::orchestrator
