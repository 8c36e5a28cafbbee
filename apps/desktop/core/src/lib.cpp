#include "vantrel_desktop/lib.hpp"

#include <unistd.h>

#include <cstdio>

#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::lib {

bool should_cancel_exit(std::optional<int> exit_code) { return !exit_code.has_value(); }

void exit_now(int code) {
  logging::flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace vantrel_desktop::lib
