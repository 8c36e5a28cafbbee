// A loopback ingest service that accepts every batch, for the cycle benchmarks.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

// The same service in a child process of its own, so that the CPU, the page faults and
// the resident memory the benchmark reads of its own process are the cycle's alone (the
// service un-gzips and reads every body). Start it before the process starts threads.
class SeparateAcceptingIngest {
 public:
  SeparateAcceptingIngest() {
    int url_pipe[2];
    int stop_pipe[2];
    if (pipe(url_pipe) != 0 || pipe(stop_pipe) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(url_pipe[0]);
      close(stop_pipe[1]);
      {
        AcceptingIngest ingest;
        const std::string url = ingest.url() + "\n";
        if (write(url_pipe[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
        close(url_pipe[1]);
        char byte = 0;
        // Serves until the parent closes its end (or exits).
        while (read(stop_pipe[0], &byte, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(url_pipe[1]);
    close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    char c = 0;
    while (read(url_pipe[0], &c, 1) == 1 && c != '\n') url_ += c;
    close(url_pipe[0]);
    if (url_.empty()) std::abort();
  }
  ~SeparateAcceptingIngest() {
    close(stop_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  SeparateAcceptingIngest(const SeparateAcceptingIngest&) = delete;
  SeparateAcceptingIngest& operator=(const SeparateAcceptingIngest&) = delete;

  [[nodiscard]] std::string url() const { return url_; }
  // Its CPU is its own process's, not the benchmark's.
  [[nodiscard]] static vantrel_test::IngestServer::Cpu cpu() { return {}; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string url_;
};

}  // namespace vantrel_bench
