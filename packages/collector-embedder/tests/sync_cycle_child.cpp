// Runs one sync cycle and exits (1, with the error on stderr, when it fails): the process
// that the crash test kills mid-cycle and that the lock tests run beside another cycle.
// Usage: sync_cycle_child INGEST_URL HOME ORG_ID NOW_MS (state directory from the environment).
#include <cstdio>
#include <cstdlib>

#include "collector_embedder/sync.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sync_cycle_child INGEST_URL HOME ORG_ID NOW_MS\n");
    return 2;
  }
  collector_embedder::sync::SyncRequest request{argv[1],
                                                "secret",
                                                argv[3],
                                                argv[2],
                                                "desktop",
                                                std::atoll(argv[4]),
                                                collector_embedder::sync::BackfillWindow::Incremental};
  auto reports = collector_embedder::sync::run_sync_cycle(request);
  if (!reports) {
    std::fprintf(stderr, "%s\n", reports.error().chain_text().c_str());
    return 1;
  }
  return 0;
}
