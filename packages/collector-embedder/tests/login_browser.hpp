// The browser of the sign-in tests: libcurl for real HTTP requests, raw sockets for what
// no browser would send, and an injected opener that runs a script against the printed
// authorize URL on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector_embedder/login.hpp"
#include "vantrel_test/env.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace collector_embedder::login::testing {

struct Page {
  long status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

inline std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

inline std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// One request as a browser makes it; `method` other than GET sends an empty body.
inline Page fetch(const std::string& url, const std::vector<std::string>& extra_headers = {},
                  const std::string& method = "GET") {
  Page page;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &page.headers);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &page.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return page;
}

// A connection to 127.0.0.1 from a socket of `family`; an IPv6 socket reaches it as
// ::ffff:127.0.0.1. -1 when it cannot connect.
inline int connect_loopback(std::uint16_t port, int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
    size = sizeof in6;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes on a fresh connection from a socket of `family` and returns all that
// comes back until the listener closes it.
inline std::string send_raw(std::uint16_t port, const std::string& bytes, int family = AF_INET) {
  const int fd = connect_loopback(port, family);
  if (fd < 0) return "connect failed";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

struct Authorize {
  std::string url;
  std::uint16_t port = 0;
  std::string state;

  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The callback URL with this sign-in's state first.
  [[nodiscard]] std::string callback(const std::string& rest) const {
    return base() + "/callback?state=" + state + (rest.empty() ? "" : "&" + rest);
  }
};

inline const std::string kSite = "https://site.test";

// Parses the URL the sign-in hands its opener; a URL of another form fails the test.
inline Authorize parse_authorize(const std::string& url) {
  static const std::regex kForm(
      R"(https://site\.test/collector/authorize\?redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A([0-9]+)%2Fcallback&state=([0-9a-f]{32}))");
  std::smatch m;
  Authorize out;
  out.url = url;
  EXPECT_TRUE(std::regex_match(url, m, kForm)) << url;
  if (m.size() == 3) {
    out.port = static_cast<std::uint16_t>(std::stoi(m[1]));
    out.state = m[2];
  }
  return out;
}

// The opener of a test: runs `script` with the authorize URL on its own thread, since
// the sign-in only starts listening for requests after the opener returns.
class Browser {
 public:
  explicit Browser(std::function<void(const Authorize&)> script) : script_(std::move(script)) {}
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() { join(); }

  Options options(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    Options o;
    o.timeout = timeout;
    o.out = &printed_;
    o.open_browser = [this](const std::string& url) {
      authorize_ = parse_authorize(url);
      thread_ = std::thread([this] { script_(authorize_); });
    };
    return o;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] const Authorize& authorize() const { return authorize_; }
  [[nodiscard]] std::string printed() const { return printed_.str(); }

 private:
  std::function<void(const Authorize&)> script_;
  Authorize authorize_;
  std::ostringstream printed_;
  std::thread thread_;
};

// A fresh, empty state directory for one test, through VANTREL_STATE_DIR.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VANTREL_STATE_DIR", dir_.string());
    env_.unset("VANTREL_COLLECTOR_SECRET");
  }

  vantrel_test::ScopedEnv env_;
  const vantrel_test::TempDir state_{"vantrel-login"};
  const std::filesystem::path dir_ = state_.path();
};

inline constexpr std::string_view kConnectedPage =
    "<h2>Vantrel connected.</h2><p>You can close this tab and return to Vantrel.</p>";
inline constexpr std::string_view kFailedPage = "<h2>Login failed.</h2><p>Return to Vantrel for details.</p>";

}  // namespace collector_embedder::login::testing
