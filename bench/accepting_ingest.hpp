// A loopback ingest service that accepts every batch, for the cycle benchmarks.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace vantrel_bench {

class AcceptingIngest {
 public:
  AcceptingIngest() {
    server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_content(R"({"sessions":1,"skipped_conflict":0})", "application/json");
    });
    // Without it the reply's header and body writes wait on delayed acknowledgements.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AcceptingIngest() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vantrel_bench
