// A loopback HTTP peer standing in for the ingest service: it records every request and
// answers from a script (202 "{}" when there is none), after a fixed delay if asked, and
// counts how many requests it held at once.
#pragma once

#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // without the server's own REMOTE_/LOCAL_ entries
  std::string body;          // after the server's gunzip
  std::chrono::steady_clock::time_point at;
};

struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(int status, std::string body, bool hold = false, std::string location = "")
      : status(status), body(std::move(body)), hold(hold), location(std::move(location)) {}

  int status = 202;
  std::string body = "{}";
  bool hold = false;     // wait for release() (or server stop) before answering
  std::string location;  // a Location header, when not empty
};

class IngestServer {
 public:
  struct Options {
    // Off for long runs (benchmarks): requests are still counted, their bodies dropped.
    bool record_bodies = true;
    // Every reply waits this long, each request on its own (a stand-in for the network
    // and the service's own work).
    std::chrono::milliseconds reply_delay{0};
  };

  IngestServer() : IngestServer(Options{}) {}
  explicit IngestServer(Options options) : options_(options) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // Without it the reply's header and body writes wait on delayed acknowledgements.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~IngestServer() {
    release();
    server_.stop();
    thread_.join();
  }
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies in order; the last one repeats.
  void script(std::vector<ScriptedReply> replies) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(replies);
    next_ = 0;
    released_ = false;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::vector<RecordedRequest> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  // The most requests that were being answered at the same time.
  [[nodiscard]] std::size_t max_concurrent() {
    const std::lock_guard lock(mutex_);
    return max_concurrent_;
  }
  // The user and system CPU, in seconds, the server's threads had spent when each last
  // finished answering: what a benchmark takes from its own process's CPU to leave the
  // client's. A request's reading and un-gzipping come before its answer, so they count.
  struct Cpu {
    double user = 0;
    double system = 0;
  };
  [[nodiscard]] Cpu cpu() {
    const std::lock_guard lock(mutex_);
    Cpu total;
    for (const auto& [thread, spent] : thread_cpu_) {
      total.user += spent.user;
      total.system += spent.system;
    }
    return total;
  }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::unique_lock lock(mutex_);
      max_concurrent_ = std::max(max_concurrent_, ++concurrent_);
      RecordedRequest recorded{req.method,
                               req.path,
                               {},
                               options_.record_bodies ? req.body : std::string(),
                               std::chrono::steady_clock::now()};
      for (const auto& [name, value] : req.headers) {
        if (name.rfind("REMOTE_", 0) == 0 || name.rfind("LOCAL_", 0) == 0) continue;
        recorded.headers.emplace(name, value);
      }
      requests_.push_back(std::move(recorded));
      if (!script_.empty()) reply = script_[std::min(next_++, script_.size() - 1)];
      changed_.notify_all();
      if (reply.hold) changed_.wait(lock, [&] { return released_; });
    }
    if (options_.reply_delay.count() > 0) std::this_thread::sleep_for(options_.reply_delay);
    {
      const std::lock_guard lock(mutex_);
      --concurrent_;
    }
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    res.set_content(reply.body, "application/json");
    note_thread_cpu();
  }

  void note_thread_cpu() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return;
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    const std::lock_guard lock(mutex_);
    thread_cpu_[gettid()] = Cpu{seconds(usage.ru_utime), seconds(usage.ru_stime)};
  }

  Options options_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ScriptedReply> script_;
  std::size_t next_ = 0;
  bool released_ = false;
  std::size_t concurrent_ = 0;
  std::size_t max_concurrent_ = 0;
  std::vector<RecordedRequest> requests_;
  std::map<pid_t, Cpu> thread_cpu_;
};

}  // namespace vantrel_test
