// The ingest client: one batch of facts, gzip-compressed, posted to the ingest service
// with the Collector Credential, retried on transport failures and policy unavailability.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector_api_client/error.hpp"
#include "collector_api_client/retry.hpp"
#include "collector_contracts/enums.hpp"
#include "collector_contracts/error.hpp"
#include "collector_contracts/facts.hpp"

namespace collector_api_client::client {

using error::IngestError;
using retry::CancelToken;

// How long one request may take, the first retry delay and how often a request is
// retried, unless a caller says otherwise.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{120};
inline constexpr std::chrono::milliseconds kDefaultRetryBaseDelay{250};
inline constexpr std::uint32_t kDefaultMaxRetries = 3;

struct CollectorApiClientConfig {
  std::string ingest_url;
  std::string collector_secret;  // never logged nor put into an error text
  std::chrono::nanoseconds request_timeout{kDefaultRequestTimeout};
  std::chrono::nanoseconds retry_base_delay{kDefaultRetryBaseDelay};
  std::uint32_t max_retries = kDefaultMaxRetries;
};

struct BatchMeta {
  collector_contracts::enums::AgentSource source = collector_contracts::enums::AgentSource::Claude;
  std::string collector_batch_id;
  std::string desktop_version;
  std::string parser_version;
};

struct IngestEnvelope {
  BatchMeta batch;
  collector_contracts::facts::SessionFacts facts;
  // At least the byte length of the facts' JSON when the caller counted it, else 0: the
  // request body is then written into one buffer of about that size.
  std::size_t facts_json_bytes = 0;
};

struct IngestAccepted {
  std::uint32_t sessions = 0;
  std::uint32_t skipped_conflict = 0;
  bool operator==(const IngestAccepted&) const = default;
};

// The reply body's fields; all absent when the body breaks any reading rule.
struct IngestResponseBody {
  std::optional<std::string> error;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<std::string> min_desktop_version;
  std::optional<std::string> min_parser_version;
  std::optional<std::uint32_t> sessions;
  std::optional<std::uint32_t> skipped_conflict;
};

struct PolicyUnavailable {};
// Accepted, PolicyUnavailable or Rejected, in this order.
using IngestOutcome = std::variant<IngestAccepted, PolicyUnavailable, IngestError>;

// A send that got no reply, as the HTTP layer saw it.
struct SendError {
  std::string text;
  bool timeout = false;
  bool connect = false;
  bool request = false;
  bool body = false;
  std::vector<std::string> causes;  // direct cause first
};

[[nodiscard]] IngestResponseBody parse_response_body(std::string_view body);
[[nodiscard]] IngestOutcome classify_response(std::uint16_t status, std::string_view body);
[[nodiscard]] std::string describe_send_error(const SendError& error);

// The request body before compression: compact JSON, keys in wire order.
void write_json(std::string& out, const IngestEnvelope& envelope);

// One gzip member: deflate level 6, no file name, modification time 0.
collector_contracts::error::Result<std::string, IngestError> gzip(std::string_view data);
// The same into `out`, replacing what it held; its capacity is reused.
collector_contracts::error::Status<IngestError> gzip(std::string_view data, std::string& out);

// Larger JSON or compressed bodies are refused without sending.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
// Longer replies are treated as unreadable.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// One envelope's request, ready to post: the JSON written, checked against the limit and
// compressed. Only the compressed body is kept, for every attempt of the post.
struct PreparedIngest {
  BatchMeta batch;
  std::string body;
};

// The request of one envelope; fails as `ingest` does before it sends anything.
collector_contracts::error::Result<PreparedIngest, IngestError> prepare_ingest(
    const IngestEnvelope& envelope);

// The interface the upload stage sends through. A request is prepared (no sending), then
// posted; `ingest` does both. `post` blocks; `cancel` (may be null) abandons it from
// another thread, up to the reply's status line: a reply already coming in is read to
// its end, since the batch it answers may have been accepted.
class IngestClient {
 public:
  virtual ~IngestClient() = default;
  // prepare_ingest, unless a stand-in for the service wants more of the envelope.
  virtual collector_contracts::error::Result<PreparedIngest, IngestError> prepare(
      const IngestEnvelope& envelope);
  virtual collector_contracts::error::Result<IngestAccepted, IngestError> post(const PreparedIngest& request,
                                                                               const CancelToken* cancel) = 0;
  collector_contracts::error::Result<IngestAccepted, IngestError> ingest(const IngestEnvelope& envelope,
                                                                         const CancelToken* cancel);
};

class CollectorApiClient final : public IngestClient {
 public:
  // Fails with "build http client" when the HTTP layer cannot be set up.
  static collector_contracts::error::Result<CollectorApiClient> create(CollectorApiClientConfig config);

  CollectorApiClient(CollectorApiClient&&) noexcept;
  CollectorApiClient& operator=(CollectorApiClient&&) noexcept;
  ~CollectorApiClient() override;

  // Safe to call from several threads at once.
  collector_contracts::error::Result<IngestAccepted, IngestError> post(const PreparedIngest& request,
                                                                       const CancelToken* cancel) override;

  [[nodiscard]] const CollectorApiClientConfig& config() const;

 private:
  struct Impl;
  explicit CollectorApiClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "{base}/v1/ingest" with every trailing '/' of the base removed.
[[nodiscard]] std::string ingest_endpoint(std::string_view ingest_url);

}  // namespace collector_api_client::client
