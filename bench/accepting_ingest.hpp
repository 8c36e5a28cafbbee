// A loopback ingest service that accepts every batch, for the cycle benchmarks.
#pragma once

#include "vantrel_test/ingest_server.hpp"

namespace vantrel_bench {

// Accepts every batch; the bodies are not kept.
class AcceptingIngest : public vantrel_test::IngestServer {
 public:
  AcceptingIngest() : IngestServer(Options{false}) {
    script({{202, R"({"sessions":1,"skipped_conflict":0})"}});
  }
};

}  // namespace vantrel_bench
