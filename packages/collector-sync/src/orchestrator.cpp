/*
 * Keeps one sync state and turns each event into a new state plus a list of actions for the caller
 * to carry out. An event that does not fit the current state changes nothing and returns no
 * actions, except Pause, which moves every state to Paused.
 */
#include "collector_sync/orchestrator.hpp"

namespace collector_sync::orchestrator {

using Action = OrchestratorAction;
using Event = OrchestratorEvent;
using State = OrchestratorState;

std::vector<Action> Orchestrator::apply(Event event) {
  // Only Syncing and Backfilling have a cycle in flight, so only they have work to cancel or a
  // result to report.
  const bool running = state_ == State::Syncing || state_ == State::Backfilling;
  switch (event) {
    case Event::Resume:
      if (state_ == State::Paused || state_ == State::Failed) {
        state_ = State::Idle;
        return {Action::Resume};
      }
      return {};
    case Event::Pause:
      if (running) {
        state_ = State::Paused;
        return {Action::CancelInFlight, Action::StopScheduling};
      }
      if (state_ == State::Idle) {
        state_ = State::Paused;
        return {Action::StopScheduling};
      }
      // From Failed or Paused no cycle runs, and scheduling was already stopped by the event that
      // led there, so the move to Paused needs no actions.
      state_ = State::Paused;
      return {};
    case Event::ScheduledSync:
    case Event::ManualSync:
      // A sync or backfill starts only from Idle. A request that arrives while a cycle runs, or
      // while Paused or Failed, is dropped rather than queued.
      if (state_ != State::Idle) return {};
      state_ = State::Syncing;
      return {Action::StartSync};
    case Event::BackfillRequested:
      if (state_ != State::Idle) return {};
      state_ = State::Backfilling;
      return {Action::StartBackfill};
    case Event::CycleSucceeded:
      if (running) state_ = State::Idle;
      return {};
    case Event::CycleFailed:
      // A cycle's failure reported after a Pause is ignored, because Pause already cancelled that
      // cycle.
      if (!running) return {};
      state_ = State::Failed;
      return {Action::StopScheduling};
  }
  return {};
}

}  // namespace collector_sync::orchestrator
