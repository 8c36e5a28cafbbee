// What the program sets for its whole process. Library code sets nothing process-wide:
// the program makes this one call at its start, before it starts any thread.
#pragma once

#include "collector_contracts/error.hpp"

namespace collector_embedder::process {

// libcurl's global state (its TLS back end among it). SQLite needs nothing at run time:
// its options are compiled in. Fails with libcurl's text when its set-up fails; the
// program cannot reach any service then.
collector_contracts::error::Status<> set_up();

}  // namespace collector_embedder::process
