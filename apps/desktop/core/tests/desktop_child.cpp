// A process for the tests that need real ones: the single-instance hand-over and the
// exit that skips the usual clean-up.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel_desktop/lib.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_desktop/single_instance.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

int instance(const char* identifier) {
  auto outcome = vantrel_desktop::single_instance::acquire(identifier, [] { say("show"); });
  if (auto* secondary = std::get_if<vantrel_desktop::single_instance::Secondary>(&outcome)) {
    say(secondary->delivered ? "secondary delivered" : "secondary undelivered");
    return 0;
  }
  if (auto* unguarded = std::get_if<vantrel_desktop::single_instance::Unguarded>(&outcome)) {
    say("unguarded: " + unguarded->reason.display());
  } else {
    say("primary");
  }
  // Runs until the test closes our standard input (or kills us).
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

// Quits as the tray's quit row does, with threads still busy.
[[noreturn]] void quit(const char* identifier) {
  (void)vantrel_desktop::logging::init(identifier);
  static std::mutex held;
  std::atomic<bool> started{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      const std::lock_guard lock(held);
      started = true;
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (!started) std::this_thread::yield();
  vantrel_desktop::logging::info(vantrel_desktop::logging::kTargetLib, "quitting");
  // The threads are joinable and one holds a lock: a normal exit would end in terminate().
  vantrel_desktop::lib::exit_now(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "instance") == 0) return instance(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "quit") == 0) quit(argv[2]);
  std::fprintf(stderr, "usage: desktop_child instance|quit IDENTIFIER\n");
  return 64;
}
