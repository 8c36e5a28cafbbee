// The state directory a benchmark's cycles run in: made, connected to the benchmark's
// loopback ingest service (a cycle syncs only the connection saved in its state
// directory) and named to the cycles through VANTREL_STATE_DIR.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "collector_embedder/connection.hpp"

namespace vantrel_bench {

inline void use_state_dir(const std::filesystem::path& dir, const std::string& org_id,
                          const std::string& ingest_url) {
  const collector_embedder::connection::Paths paths{dir};
  if (!paths.ensure() ||
      !paths.save_connection(collector_embedder::connection::Connection{
          org_id, "collector-bench", "https://site.example.test", ingest_url, 4102444800000})) {
    std::abort();
  }
  setenv("VANTREL_STATE_DIR", dir.c_str(), 1);
}

}  // namespace vantrel_bench
