// A loopback ingest service that accepts every batch, for the cycle benchmarks.
#pragma once

#include <chrono>

#include "vantrel_test/ingest_server.hpp"

namespace vantrel_bench {

// Accepts every batch, each reply after `reply_delay`; the bodies are not kept.
class AcceptingIngest : public vantrel_test::IngestServer {
 public:
  explicit AcceptingIngest(std::chrono::milliseconds reply_delay = std::chrono::milliseconds(0))
      : IngestServer(Options{false, reply_delay}) {
    script({{202, R"({"sessions":1,"skipped_conflict":0})"}});
  }
};

}  // namespace vantrel_bench
