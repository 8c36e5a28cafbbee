/*
 * Drives CollectorApiClient end to end against peers on this machine. The peers are a scripted
 * IngestServer that records each request, a SteppedPeer the test moves one step at a time over raw
 * sockets, a proxy that breaks every tunnel, and a server that returns fixed raw bytes. The tests
 * cover the request sent, the outcome of each status and body, size limits, retries and their
 * delays, cancelling, refused URLs and credentials, redirects, proxies and reply character sets.
 * Environment variables are changed only inside ScopedVar scopes.
 */
#include "collector_api_client/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "vantrel_platform/file.hpp"
#include "vantrel_test/deadline.hpp"
#include "vantrel_test/ingest_server.hpp"

namespace collector_api_client::client {
namespace {

using std::chrono::milliseconds;
using vantrel_test::ScriptedReply;
using TestServer = vantrel_test::IngestServer;
using namespace std::chrono_literals;

using vantrel_test::kPatience;
// poll() takes an int count of milliseconds, so the patience is converted once here.
constexpr int kPatienceMs = static_cast<int>(milliseconds(kPatience).count());  // for poll()

// A 1 ms retry base keeps retries in tests quick. The default max_retries of 0 means one attempt
// only, which is why an unanswered retryable reply reads "after 1 attempts".
CollectorApiClientConfig config_for(const std::string& url, std::uint32_t max_retries = 0) {
  CollectorApiClientConfig config;
  config.ingest_url = url;
  config.collector_secret = "s3cret-value";
  config.request_timeout = std::chrono::seconds(10);
  config.retry_base_delay = milliseconds(1);
  config.max_retries = max_retries;
  return config;
}

IngestEnvelope small_envelope() {
  IngestEnvelope envelope;
  // The batch id holds a double quote, so the JSON escaping shows up in the body the server
  // receives as desktop-\"7.
  envelope.batch = {collector_contracts::enums::AgentSource::Codex, "desktop-\"7", "0.1.0", "0.1.0"};
  collector_contracts::facts::AgentMessageFact message;
  message.vendor_session_id = "sess-1";
  message.model = "m\u00e9";
  envelope.facts.messages.push_back(message);
  return envelope;
}

// The outcome of one call as a comparable text.
std::string outcome_text(const collector_contracts::error::Result<IngestAccepted, IngestError>& result) {
  // Formats an accepted outcome as "accepted <sessions> <skipped_conflict>", for example "accepted
  // 3 1".
  if (result.ok()) {
    return "accepted " + std::to_string(result->sessions) + " " + std::to_string(result->skipped_conflict);
  }
  return result.error().text();
}

// EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that yields a
// value.
CollectorApiClient make_client(CollectorApiClientConfig config) {
  auto client = CollectorApiClient::create(std::move(config));
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

int unused_port() {
  // Bind and close: nothing listens there afterwards.
  TestServer probe;
  const auto url = probe.url();
  // The port is the text after the last colon of the probe's URL.
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// The URL ends in "/base//": both trailing slashes go and the path stays, so the request goes to
// /base/v1/ingest. The header set must match exactly these five names, and Content-Length must
// equal the size of gzip() of the expected JSON.
TEST(Ingest, SendsTheGzippedEnvelopeWithExactlyTheseHeaders) {
  TestServer server;
  server.script({{202, R"({"sessions":3,"skipped_conflict":1,"other":true})"}});
  auto client = make_client(config_for(server.url() + "/base//"));
  const auto envelope = small_envelope();
  EXPECT_EQ(outcome_text(client.ingest(envelope, nullptr)), "accepted 3 1");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/base/v1/ingest");
  const std::string expected_json =
      R"({"batch":{"source":"codex","collector_batch_id":"desktop-\"7","desktop_version":"0.1.0",)"
      R"("parser_version":"0.1.0"},"facts":)" +
      collector_contracts::facts::to_json(envelope.facts) + "}";
  EXPECT_EQ(req.body, expected_json);  // the server gunzipped it

  std::set<std::string> names;
  for (const auto& [name, value] : req.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Content-Length", "X-Vantrel-Collector-Secret",
                                          "Content-Type", "Content-Encoding"}));
  EXPECT_EQ(req.headers.find("X-Vantrel-Collector-Secret")->second, "s3cret-value");
  EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(req.headers.find("Content-Encoding")->second, "gzip");
  const auto gz = gzip(expected_json);
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(req.headers.find("Content-Length")->second, std::to_string(gz->size()));
}

// Only 202 is accepted, and a 202 body that cannot be read still counts as accepted with zero
// counts. Every other 2xx and 3xx is an internal server error. A 503 error string is matched
// exactly, so different case, a repeated key or an empty body also give an internal server error.
// policy_unavailable is the one retryable 503, and with max_retries 0 it ends after one attempt.
TEST(Ingest, EveryReplyGetsItsOutcome) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {202, "", "accepted 0 0"},
      {202, R"({"sessions":"3"})", "accepted 0 0"},
      {202, R"({"sessions":3,"skipped_conflict":1,"x":1})", "accepted 3 1"},
      {202, "\xEF\xBB\xBF{\"sessions\":2}", "accepted 2 0"},
      {202, R"({"sessions":3} trailing)", "accepted 0 0"},
      {200, R"({"sessions":3,"skipped_conflict":1})", "internal server error"},
      {201, "{}", "internal server error"},
      {204, "", "internal server error"},
      {302, "{}", "internal server error"},
      {400, "{}", "invalid envelope"},
      {401, R"({"reason":"revoked"})", "unauthorized: revoked"},
      {401, "", "unauthorized: "},
      {413, "{}", "payload too large"},
      {426, R"({"detail":"too old","min_desktop_version":"9.0"})", "upgrade required: too old"},
      {426, "{}", "upgrade required: "},
      {429, R"({"error":"policy_unavailable"})", "rate limited"},
      {500, "{}", "internal server error"},
      {503, R"({"error":"enqueue_failed"})", "enqueue failed"},
      {503, R"({"error":"session_claim_unavailable"})", "session claim unavailable"},
      {503, R"({"error":"policy_unavailable"})", "transport error: policy_unavailable after 1 attempts"},
      {503, R"({"error":"POLICY_UNAVAILABLE"})", "internal server error"},
      {503, R"({"error":"policy_unavailable","error":"policy_unavailable"})", "internal server error"},
      {503, "", "internal server error"},
      {503, R"({"error":"other"})", "internal server error"},
  };
  TestServer server;
  auto client = make_client(config_for(server.url()));
  for (const auto& c : cases) {
    server.script({{c.status, c.body}});
    EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)), c.expected)
        << c.status << " " << c.body;
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));  // none of them is retried with max_retries 0
}

// Keys missing from a 426 body leave their version fields as empty strings, and the requirement is
// still present.
TEST(Ingest, UpgradeRequirementCarriesTheVersions) {
  TestServer server;
  server.script({{426, R"({"detail":"too old","min_parser_version":"0.2.0"})"}});
  auto client = make_client(config_for(server.url()));
  const auto result = client.ingest(small_envelope(), nullptr);
  ASSERT_FALSE(result.ok());
  ASSERT_NE(result.error().upgrade(), nullptr);
  EXPECT_EQ(result.error().upgrade()->detail, "too old");
  EXPECT_EQ(result.error().upgrade()->min_desktop_version, "");
  EXPECT_EQ(result.error().upgrade()->min_parser_version, "0.2.0");
}

// A reason or detail as long as the reply cap allows is quoted short in the text the user
// sees, and kept whole in the error.
TEST(Ingest, LongServiceTextsAreQuotedShortAndKeptWhole) {
  // 'é' takes two bytes but counts as one character, so the expected text is the prefix, 'é',
  // kQuotedReplyChars − 1 'r's and an ellipsis. This shows the quoting counts characters, not
  // bytes.
  const std::string long_text = "\u00e9" + std::string(999'999, 'r');
  struct Case {
    int status;
    std::string key;
    std::string prefix;
  };
  const Case cases[] = {{401, "reason", "unauthorized: "}, {426, "detail", "upgrade required: "}};
  TestServer server;
  auto client = make_client(config_for(server.url()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.script({{c.status, "{\"" + c.key + "\":\"" + long_text + "\"}"}});
    const auto result = client.ingest(small_envelope(), nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              c.prefix + "\u00e9" + std::string(error::kQuotedReplyChars - 1, 'r') + "\u2026");
    // reason() and upgrade()->detail keep the full million-character text, unlike text().
    const std::string& whole = c.status == 401 ? result.error().reason() : result.error().upgrade()->detail;
    EXPECT_EQ(whole, long_text);
  }
}

// body_of(size) builds a body of exactly size bytes: the head, 'a' padding, then the closing quote
// and brace. A body at kMaxReplyBytes is read, while one byte more is ignored as a whole.
TEST(Ingest, ReplyBodyOverTheCapIsUnreadable) {
  TestServer server;
  auto client = make_client(config_for(server.url()));
  const std::string head = R"({"sessions":3,"pad":")";
  const auto body_of = [&](std::size_t size) {
    // size must be at least head.size() + 2, or the padding length wraps around.
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  server.script({{202, body_of(kMaxReplyBytes)}});
  EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)), "accepted 3 0");
  server.script({{202, body_of(kMaxReplyBytes + 1)}});
  EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)), "accepted 0 0");  // read as "{}"
}

// Preparing sends nothing; the post sends exactly the body prepared, the same bytes a
// whole call makes of that envelope.
TEST(Ingest, APreparedRequestIsPostedAsPrepared) {
  // prepare() makes the gzip of write_json's text without contacting the server. post() then sends
  // those bytes unchanged, and the server, after gunzipping, sees the same JSON.
  TestServer server;
  auto client = make_client(config_for(server.url()));
  const auto envelope = small_envelope();
  auto request = client.prepare(envelope);
  ASSERT_TRUE(request.ok());
  EXPECT_TRUE(server.requests().empty());
  std::string json;
  write_json(json, envelope);
  auto compressed = gzip(json);
  ASSERT_TRUE(compressed.ok());
  EXPECT_EQ(request->body, *compressed);
  EXPECT_EQ(request->batch.collector_batch_id, envelope.batch.collector_batch_id);
  EXPECT_EQ(outcome_text(client.post(*request, nullptr)), "accepted 0 0");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, json);

  IngestEnvelope large = envelope;
  // A batch id of kMaxBodyBytes characters alone pushes the JSON past the limit, so prepare()
  // refuses and the request count stays at one.
  large.batch.collector_batch_id.assign(kMaxBodyBytes, 'a');
  auto refused = client.prepare(large);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "payload too large");
  EXPECT_EQ(server.requests().size(), 1u);
}

// empty_json is the envelope with an empty batch id. Padding the id with kMaxBodyBytes −
// empty_json.size() plain 'a's makes the JSON exactly kMaxBodyBytes long, and that passes. One
// more 'a' is refused before anything is sent, so the limit applies to the uncompressed JSON and
// includes its bound.
TEST(Ingest, SizeGuardPassesExactlyTenMebibytes) {
  TestServer server;
  auto client = make_client(config_for(server.url()));
  IngestEnvelope envelope;
  envelope.batch = {collector_contracts::enums::AgentSource::Claude, "", "0.1.0", "0.1.0"};
  std::string empty_json;
  write_json(empty_json, envelope);
  envelope.batch.collector_batch_id.assign(kMaxBodyBytes - empty_json.size(), 'a');
  EXPECT_EQ(outcome_text(client.ingest(envelope, nullptr)), "accepted 0 0");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), kMaxBodyBytes);

  envelope.batch.collector_batch_id += 'a';
  EXPECT_EQ(outcome_text(client.ingest(envelope, nullptr)), "payload too large");
  EXPECT_EQ(server.requests().size(), 1u);  // nothing sent
}

// A batch far larger than the pieces its JSON is compressed in: the body is the one
// gzip member of its whole text, and a batch whose facts pass the limit is refused.
TEST(Ingest, ALargeBatchIsCompressedAsItsWholeTextAndOneOverTheLimitIsRefused) {
  TestServer server;
  auto client = make_client(config_for(server.url()));
  const auto envelope_of = [](std::size_t tool_events) {
    IngestEnvelope envelope = small_envelope();
    collector_contracts::facts::AgentToolEventFact tool;
    tool.vendor_session_id = "sess-1";
    for (std::size_t i = 0; i < tool_events; ++i) {
      tool.tool_use_id = "toolu_" + std::to_string(i);
      // Each excerpt differs in its number and in 0 to 299 trailing 'x's, so the tool events vary
      // in content and length.
      tool.command_excerpt = "grep -rn pattern-" + std::to_string(i * 7919) + std::string(i % 300, 'x');
      envelope.facts.tool_events.push_back(tool);
    }
    return envelope;
  };
  // 4000 events make JSON over 1 MiB, which must still be sent as one gzip member of the whole
  // text. 40,000 events pass kMaxBodyBytes and are refused.
  const IngestEnvelope large = envelope_of(4000);
  std::string json;
  write_json(json, large);
  ASSERT_GT(json.size(), 1024U * 1024U);
  auto request = client.prepare(large);
  ASSERT_TRUE(request.ok());
  auto compressed = gzip(json);
  ASSERT_TRUE(compressed.ok());
  EXPECT_EQ(request->body, *compressed);
  EXPECT_EQ(outcome_text(client.post(*request, nullptr)), "accepted 0 0");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].body, json);

  const IngestEnvelope too_large = envelope_of(40'000);
  json.clear();
  write_json(json, too_large);
  ASSERT_GT(json.size(), kMaxBodyBytes);
  EXPECT_EQ(outcome_text(client.ingest(too_large, nullptr)), "payload too large");
  EXPECT_EQ(server.requests().size(), 1U);  // nothing sent
}

// max_retries 3 allows 4 attempts, and the one scripted reply answers each of them. The gaps
// between requests must be at least 20, 40 and 80 ms, that is 20 << (i − 1), matching a delay that
// doubles from the base.
TEST(Ingest, PolicyUnavailableIsRetriedWithDoublingDelays) {
  TestServer server;
  server.script({{503, R"({"error":"policy_unavailable"})"}});
  auto config = config_for(server.url(), 3);
  config.retry_base_delay = milliseconds(20);
  auto client = make_client(config);
  EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)),
            "transport error: policy_unavailable after 4 attempts");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].at - requests[i - 1].at, milliseconds(20 << (i - 1))) << i;
  }
}

// The second scripted reply ends the retries, so exactly two requests reach the server.
TEST(Ingest, PolicyUnavailableThenAccepted) {
  TestServer server;
  server.script({{503, R"({"error":"policy_unavailable"})"}, {202, R"({"sessions":1})"}});
  auto client = make_client(config_for(server.url(), 3));
  EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)), "accepted 1 0");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Ingest, SendFailuresAreRetriedAndDescribed) {
  TestServer server;
  // The first request outlives the timeout; the retry is answered.
  server.script({{202, "{}", true}, {202, R"({"sessions":5})"}});
  auto config = config_for(server.url(), 1);
  config.request_timeout = milliseconds(300);
  auto client = make_client(config);
  EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)), "accepted 5 0");
  EXPECT_EQ(server.requests().size(), 2u);
  server.release();

  // unused_port gives a port with no listener, so every one of the three attempts fails to
  // connect, and the text names the connect and request kinds.
  const auto refused =
      outcome_text(make_client(config_for("http://127.0.0.1:" + std::to_string(unused_port()), 2))
                       .ingest(small_envelope(), nullptr));
  EXPECT_EQ(refused.rfind("transport error: http send failed: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("; kind=connect,request"), std::string::npos) << refused;
}

TEST(Ingest, TimeoutIsASendFailureOfKindTimeout) {
  TestServer server;
  server.script({{202, "{}", true}});
  auto config = config_for(server.url());
  // A single attempt whose held reply outlasts 200 ms ends as a send failure of kind timeout.
  config.request_timeout = milliseconds(200);
  const auto text = outcome_text(make_client(config).ingest(small_envelope(), nullptr));
  server.release();
  EXPECT_EQ(text.rfind("transport error: http send failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("; kind=timeout,request"), std::string::npos) << text;
}

// Each of these is refused while the request is being built, with a reason that starts the text.
// The reasons are plain http to a host that is not loopback, a scheme other than http or https, an
// unparsable URL, and a credential with CR LF or NUL in it. Nothing reaches the server, and the
// injected header name never appears in the error text.
TEST(Ingest, CredentialGoesOnlyWhereItIsMeantTo) {
  TestServer server;
  struct Case {
    std::string url;
    std::string secret;
    std::string expected_start;
  };
  const std::string refused = "transport error: http send failed: builder error: ";
  const Case cases[] = {
      {"http://192.0.2.1", "s", refused + "plain http is only allowed to a loopback host; use https"},
      {"http://example.invalid", "s", refused + "plain http is only allowed to a loopback host; use https"},
      {"ftp://127.0.0.1", "s", refused + "URL scheme is not http or https"},
      {"not a url", "s", refused + "invalid URL"},
      {server.url(), "a\r\nX-Injected: 1", refused + "the collector credential is not a valid header value"},
      {server.url(), std::string("a\0b", 3),
       refused + "the collector credential is not a valid header value"},
  };
  for (const auto& c : cases) {
    auto config = config_for(c.url, 1);
    config.collector_secret = c.secret;
    const auto text = outcome_text(make_client(config).ingest(small_envelope(), nullptr));
    EXPECT_EQ(text.rfind(c.expected_start, 0), 0u) << c.url << " -> " << text;
    EXPECT_EQ(text.find("X-Injected"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Ingest, RedirectsAreNotFollowed) {
  TestServer target;
  TestServer server;
  // The fourth field is the Location of the 307. The client neither follows it nor retries, even
  // with max_retries 2, so the target sees nothing.
  server.script({{307, "{}", false, target.url() + "/v1/ingest"}});
  auto client = make_client(config_for(server.url(), 2));
  EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)), "internal server error");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(target.requests().empty());
}

// A listening socket on 127.0.0.1 at a free port.
int listen_on_loopback(int& port) {
  // addr is zero-filled, so the port is 0 and the kernel picks a free one. getsockname then reads
  // back the chosen port.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  listen(listener, 8);
  return listener;
}

// The port of a socket's peer; 0 when it has no IPv4 peer.
int peer_port(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  // Used to find the client's row in /proc/net/tcp by its local port.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return addr.sin_family == AF_INET ? ntohs(addr.sin_port) : 0;
}

// Reads one request from `peer`: its head, then as much body as its Content-Length
// says. False when the connection ends or stays silent for kPatience first.
bool read_request(int peer) {
  std::string request;
  char buffer[4096];
  const auto read_more = [&] {
    pollfd ready{peer, POLLIN, 0};
    // Each read waits at most kPatienceMs. A timeout, an error or a closed connection all give
    // false.
    if (poll(&ready, 1, kPatienceMs) != 1) return false;
    const ssize_t n = read(peer, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end = std::string::npos;
  while ((end = request.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return false;
  }
  std::size_t body_length = 0;
  const auto at = request.find("Content-Length: ");
  // The header name is matched exactly, with one space after the colon, and the 16 skipped
  // characters are "Content-Length: ". Without the header, the body is taken as empty.
  if (at != std::string::npos) body_length = std::stoul(request.substr(at + 16));
  // The whole request is the head up to and including the blank line (end + 4) plus body_length
  // bytes.
  while (request.size() < end + 4 + body_length) {
    if (!read_more()) return false;
  }
  return true;
}

// The reason phrase is always "Reply". An empty content_type leaves out the Content-Type header.
// Connection: close makes each reply the last on its connection.
std::string reply_head(int status, std::string_view content_type, std::size_t body_length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Reply\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body_length) + "\r\nConnection: close\r\n\r\n";
  return head;
}

// A peer the test drives a step at a time while the client's call runs on another
// thread: it takes a request, writes what the test gives it, and tells what the client
// did with it. The kernel's counts on the two ends of the connection show when the
// client has read what was written.
class SteppedPeer {
 public:
  // listen_on_loopback writes port_, which only lasts because port_ is declared before listener_.
  // Its default of 0 is applied first, and the call then overwrites it.
  SteppedPeer() : listener_(listen_on_loopback(port_)) {}
  ~SteppedPeer() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  SteppedPeer(const SteppedPeer&) = delete;
  SteppedPeer& operator=(const SteppedPeer&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes the next connection and reads one request from it; false, with a failure, when
  // none comes whole within kPatience.
  bool await_request() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, kPatienceMs) != 1) {
      ADD_FAILURE() << "waited " << kPatience.count() << " s for a connection";
      return false;
    }
    // A new connection replaces the previous one, so each call takes the client's next attempt.
    if (connection_ >= 0) close(connection_);
    connection_ = accept(listener_, nullptr, nullptr);
    // Recorded so client_unread can find the client's end of this connection in the kernel's
    // table.
    client_port_ = peer_port(connection_);
    if (read_request(connection_)) return true;
    ADD_FAILURE() << "no whole request came";
    return false;
  }
  void send(std::string_view bytes) {
    // Stops quietly when a write fails or writes nothing, leaving the rest unsent.
    while (!bytes.empty()) {
      const ssize_t n = write(connection_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits until the client has read every byte sent so far: the client's kernel has
  // acknowledged them all and the client's socket holds none unread. False, with a
  // failure, when the client hangs up or kPatience passes first.
  bool await_read() {
    bool hung_up_first = false;
    // hung_up is checked first. Returning true from it ends the wait early, and the flag tells
    // that apart from a successful read.
    const bool read = vantrel_test::eventually([&] {
      if (hung_up()) return hung_up_first = true;
      int unacknowledged = 0;
      // SIOCOUTQ gives the bytes in this socket's send queue that the client's kernel has not yet
      // acknowledged. Any count above zero means the client cannot have read them.
      if (ioctl(connection_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
      return client_unread() == 0;
    });
    if (hung_up_first) {
      ADD_FAILURE() << "the client hung up before it read everything";
      return false;
    }
    if (!read) ADD_FAILURE() << "waited " << kPatience.count() << " s for the client to read";
    return read;
  }
  // Waits until the client has closed its end of the connection; false, with a failure,
  // when kPatience passes first.
  bool await_hangup() {
    // POLLRDHUP is set once the client has closed its side of the connection.
    pollfd closed{connection_, POLLRDHUP, 0};
    if (poll(&closed, 1, kPatienceMs) == 1) return true;
    ADD_FAILURE() << "waited " << kPatience.count() << " s for the client to hang up";
    return false;
  }
  // Whether another connection waits to be taken.
  [[nodiscard]] bool connection_waiting() const {
    pollfd ready{listener_, POLLIN, 0};
    // A zero timeout checks once without waiting.
    return poll(&ready, 1, 0) == 1;
  }

 private:
  [[nodiscard]] bool hung_up() const {
    pollfd closed{connection_, POLLRDHUP, 0};
    return poll(&closed, 1, 0) == 1;
  }
  // The bytes the client's end of the connection holds unread, from the kernel's table of
  // TCP sockets (its receive queue, by its two ports); -1 while it is not found there.
  [[nodiscard]] long client_unread() const {
    // The table is read with a 64 MiB ceiling (64 << 20 bytes).
    auto table = vantrel_platform::file::read_kernel_file("/proc/net/tcp", 64 << 20);
    if (!table.ok()) return -1;
    std::istringstream lines(*table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      unsigned local = 0;
      unsigned remote = 0;
      unsigned long unread = 0;
      // The format skips the slot number and the local address, reads the local port in hex, skips
      // the remote address and reads the remote port, then skips the state and tx_queue and reads
      // rx_queue. The row whose local port is the client's and whose remote port is this peer's is
      // the client's socket, and its rx_queue is what the client has not read.
      if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %*x %*x:%lx", &local, &remote, &unread) == 3 &&
          static_cast<int>(local) == client_port_ && static_cast<int>(remote) == port_) {
        return static_cast<long>(unread);
      }
    }
    return -1;
  }

  int port_ = 0;
  int listener_;
  // Stays -1 until the first accept, and the destructor closes it only when it is 0 or more.
  int connection_ = -1;
  int client_port_ = 0;
};

// A token cancelled before the call gives "request cancelled" without any request. The loop then
// cancels once while the client is waiting for a reply, and once while it is waiting before a
// retry after a 503 policy_unavailable.
TEST(Ingest, CancelEndsTheCallAtOnce) {
  {
    TestServer server;
    auto client = make_client(config_for(server.url(), 3));
    retry::CancelToken before;
    before.cancel();
    EXPECT_EQ(outcome_text(client.ingest(small_envelope(), &before)), "transport error: request cancelled");
    EXPECT_TRUE(server.requests().empty());
  }

  for (const bool in_retry_wait : {false, true}) {
    SCOPED_TRACE(in_retry_wait ? "during a retry wait" : "during a send");
    SteppedPeer peer;
    auto config = config_for(peer.url(), 3);
    // Both far longer than the patience: a call that ends within it was ended by the cancel.
    config.request_timeout = 60s;
    config.retry_base_delay = 30s;
    auto client = make_client(config);
    retry::CancelToken token;
    auto call =
        std::async(std::launch::async, [&] { return outcome_text(client.ingest(small_envelope(), &token)); });
    ASSERT_TRUE(peer.await_request());
    if (in_retry_wait) {
      // The whole reply, and the client done with it: what the cancel ends is the wait.
      const std::string body = R"({"error":"policy_unavailable"})";
      peer.send(reply_head(503, "application/json", body.size()) + body);
      // The client closing the connection shows it has read the whole 503 and moved on to the 30 s
      // retry wait.
      ASSERT_TRUE(peer.await_hangup());
    }
    token.cancel();
    // Ending within kPatience, far below the 60 s timeout and the 30 s delay, shows the cancel
    // ended the call.
    ASSERT_TRUE(call.wait_for(kPatience) == std::future_status::ready) << "the cancelled call went on";
    EXPECT_EQ(call.get(), "transport error: request cancelled");
    if (!in_retry_wait) {
      EXPECT_TRUE(peer.await_hangup());  // the send was abandoned
    }
    // No second connection waits, so nothing was retried after the cancel.
    EXPECT_FALSE(peer.connection_waiting());  // and not tried again
  }
}

// Two threads call ingest on the same client at once, and both must get the one scripted
// acceptance.
TEST(Ingest, TwoCallsAtOnceOnOneClient) {
  TestServer server;
  server.script({{202, R"({"sessions":1})"}});
  auto client = make_client(config_for(server.url()));
  std::string first;
  std::string second;
  std::thread a([&] { first = outcome_text(client.ingest(small_envelope(), nullptr)); });
  std::thread b([&] { second = outcome_text(client.ingest(small_envelope(), nullptr)); });
  a.join();
  b.join();
  EXPECT_EQ(first, "accepted 1 0");
  EXPECT_EQ(second, "accepted 1 0");
}

}  // namespace
}  // namespace collector_api_client::client

namespace collector_api_client::client {
namespace {

// Sets an environment variable for one scope.
class ScopedVar {
 public:
  // Saves any earlier value before setenv overwrites it (third argument 1).
  ScopedVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Restores the earlier value, or removes the variable when there was none.
  ~ScopedVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name passed in must outlive this object. The string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// A proxy that opens every tunnel ("200 Connection established") and then hangs up.
class BrokenTunnelProxy {
 public:
  // A background thread accepts each connection and reads up to the blank line, counting requests
  // that start with "CONNECT ". It then answers 200 and closes, so nothing can pass through the
  // tunnel it reports as open.
  BrokenTunnelProxy() {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] {
      while (true) {
        const int peer = accept(listener_, nullptr, nullptr);
        // A negative accept ends the thread, which happens once the destructor has shut down and
        // closed the listener.
        if (peer < 0) return;
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(peer, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        if (request.rfind("CONNECT ", 0) == 0) ++connects_;
        const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!write(peer, reply.data(), reply.size());
        close(peer);
      }
    });
  }
  // The listener is shut down and closed before the join, so the thread leaves accept and ends
  // instead of blocking forever.
  ~BrokenTunnelProxy() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int connects() const { return connects_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the serving thread increments it while the test thread reads it.
  std::atomic<int> connects_{0};
  std::thread thread_;
};

// A peer that answers every request with fixed bytes, head and body at once.
class RawReplyServer {
 public:
  RawReplyServer(std::string head, std::string body) : head_(std::move(head)), body_(std::move(body)) {
    // The listener exists before the thread starts, because serve() uses listener_ straight away.
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (true) {
      const int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      // Answers only a request that arrived whole, and each connection is closed after one
      // request.
      if (read_request(peer)) {
        const std::string reply = head_ + body_;
        (void)!write(peer, reply.data(), reply.size());
      }
      close(peer);
    }
  }

  std::string head_;
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The code units of `text`, each `width` bytes wide, in either byte order.
template <typename Char>
std::string code_units(std::basic_string_view<Char> text, bool big_endian) {
  std::string out;
  for (const Char unit : text) {
    for (std::size_t i = 0; i < sizeof(Char); ++i) {
      // Picks which byte of a unit comes first. For example, u'€' (0x20AC) gives 0x20 then 0xAC
      // big-endian, and 0xAC then 0x20 little-endian.
      const std::size_t shift = 8 * (big_endian ? sizeof(Char) - 1 - i : i);
      out += static_cast<char>((static_cast<std::uint32_t>(unit) >> shift) & 0xFF);
    }
  }
  return out;
}
std::string utf16(std::u16string_view text, bool big_endian) { return code_units(text, big_endian); }
std::string utf32(std::u32string_view text, bool big_endian) { return code_units(text, big_endian); }

// Each case is returned as a 401 so that the decoded reason shows up in the text. The cases show
// that a "utf-16" or "utf-32" name without a byte-order mark is read big-endian, that the charset
// parameter's name is matched in any case and its value may be quoted with no space after the
// semicolon, and that an unknown or invalid name falls back to UTF-8. The last case is a lone
// 0xD800 unit in UTF-16LE, which becomes one replacement character while decoding goes on with
// "b".
TEST(IngestReplies, DecodedInTheCharacterSetTheyName) {
  const std::u16string reason16 = u"{\"reason\":\"r\u00e9vok\u00e9 \u20ac\"}";
  const std::u32string reason32 = U"{\"reason\":\"r\u00e9vok\u00e9 \u20ac\"}";
  const std::string expected = "unauthorized: r\u00e9vok\u00e9 \u20ac";
  const std::string bom16le = "\xFF\xFE";
  const std::string bom16be = "\xFE\xFF";
  const std::string bom32le = std::string("\xFF\xFE\x00\x00", 4);
  const std::string bom32be = std::string("\x00\x00\xFE\xFF", 4);
  struct Case {
    std::string content_type;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"application/json; charset=utf-16le", utf16(reason16, false), expected},
      {"application/json; charset=UTF-16BE", utf16(reason16, true), expected},
      {"application/json; charset=utf-16", bom16le + utf16(reason16, false), expected},
      {"application/json; charset=utf-16", bom16be + utf16(reason16, true), expected},
      {"application/json; charset=utf-16", utf16(reason16, true), expected},
      {"application/json; charset=utf-16le", bom16le + utf16(reason16, false), expected},
      {"application/json;charset=\"utf-32le\"", utf32(reason32, false), expected},
      {"application/json; charset=utf-32be", utf32(reason32, true), expected},
      {"application/json; charset=utf-32", bom32le + utf32(reason32, false), expected},
      {"application/json; charset=utf-32", utf32(reason32, true), expected},
      {"application/json; Charset=ISO-8859-1", "{\"reason\":\"r\xE9vok\xE9\"}",
       "unauthorized: r\u00e9vok\u00e9"},
      {"application/json; charset=windows-1252", "{\"reason\":\"r\xE9vok\xE9 \x80\"}", expected},
      {"application/json; charset=utf-8", "{\"reason\":\"r\u00e9vok\u00e9 \u20ac\"}", expected},
      // An unknown name, or one that is no character set name at all, falls back to UTF-8.
      {"application/json; charset=no-such-set", "{\"reason\":\"r\u00e9vok\u00e9 \u20ac\"}", expected},
      {"application/json; charset=utf-16//ignore", "{\"reason\":\"r\u00e9vok\u00e9 \u20ac\"}", expected},
      // Without a charset, a byte-order mark names the encoding.
      {"application/json", bom16le + utf16(reason16, false), expected},
      {"application/json", bom16be + utf16(reason16, true), expected},
      {"application/json", bom32le + utf32(reason32, false), expected},
      {"", bom32be + utf32(reason32, true), expected},
      {"", "\xEF\xBB\xBF{\"reason\":\"r\u00e9vok\u00e9 \u20ac\"}", expected},
      // Bytes the character set cannot decode are replaced.
      {"application/json; charset=utf-8", "{\"reason\":\"a\xFF\"}", "unauthorized: a\uFFFD"},
      {"application/json; charset=utf-16le",
       utf16(u"{\"reason\":\"a", false) + std::string("\x00\xD8", 2) + utf16(u"b\"}", false),
       "unauthorized: a\uFFFDb"},
  };
  for (const auto& c : cases) {
    // A new server per case, so each Content-Type and body pair is served on its own.
    RawReplyServer server(reply_head(401, c.content_type, c.body.size()), c.body);
    auto client = make_client(config_for(server.url()));
    EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)), c.expected) << c.content_type;
  }
}

// A batch the service accepted is accepted, even when the upload was cancelled while
// its reply body was still on the way.
TEST(IngestReplies, CancellingAfterTheStatusLineStillReadsTheBody) {
  // In one run the body arrives after the cancel, and in the other it never comes. The 1500 ms
  // timeout in the second run lets the call end without waiting out a long timeout.
  for (const bool body_arrives : {true, false}) {
    SCOPED_TRACE(body_arrives ? "the body arrives" : "the body never comes");
    const std::string body = R"({"sessions":4,"skipped_conflict":1})";
    SteppedPeer peer;
    auto config = config_for(peer.url(), 3);
    config.request_timeout = milliseconds(body_arrives ? 10000 : 1500);
    auto client = make_client(config);
    retry::CancelToken token;
    auto call =
        std::async(std::launch::async, [&] { return outcome_text(client.ingest(small_envelope(), &token)); });
    ASSERT_TRUE(peer.await_request());
    // Only the head is sent, so the client has the status but none of the body yet.
    peer.send(reply_head(202, "application/json", body.size()));
    ASSERT_TRUE(peer.await_read());  // the client has the status line
    token.cancel();
    if (body_arrives) {
      // The first two bytes one at a time, each once the client has read what came before:
      // to read the second, the client must have looked at its cancelled token after the
      // first and gone on reading.
      for (const std::size_t at : {0, 1}) {
        peer.send(body.substr(at, 1));
        ASSERT_TRUE(peer.await_read());
      }
      peer.send(body.substr(2));
    }
    // A body that never comes ends with the request timeout and counts as "{}".
    EXPECT_EQ(call.get(), body_arrives ? "accepted 4 1" : "accepted 0 0");
  }
}

// https_proxy points at the broken proxy and no_proxy is empty, so no host is exempt. With
// max_retries 2 there are three attempts, and each opens its own CONNECT, giving a count of 3. The
// proxy's 200 must never be taken for the service's reply.
TEST(IngestProxies, ABrokenTunnelIsASendFailureNotTheServicesReply) {
  BrokenTunnelProxy proxy;
  const ScopedVar https_proxy("https_proxy", proxy.url());
  const ScopedVar no_proxy("no_proxy", "");
  // The name is never resolved here: the proxy is asked to reach it.
  auto client = make_client(config_for("https://ingest.example.test", 2));
  const auto text = outcome_text(client.ingest(small_envelope(), nullptr));
  EXPECT_EQ(text.rfind("transport error: http send failed: ", 0), 0u) << text;
  EXPECT_EQ(proxy.connects(), 3);
}

// http_proxy is set and no_proxy is empty, yet plain http to the loopback server goes direct, so
// the proxy records no request.
TEST(IngestProxies, PlainHttpToThisMachineNeverGoesThroughAProxy) {
  TestServer proxy;
  TestServer server;
  const ScopedVar http_proxy("http_proxy", proxy.url());
  const ScopedVar no_proxy("no_proxy", "");
  auto client = make_client(config_for(server.url()));
  EXPECT_EQ(outcome_text(client.ingest(small_envelope(), nullptr)), "accepted 0 0");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace collector_api_client::client
