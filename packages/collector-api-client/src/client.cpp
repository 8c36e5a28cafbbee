// Threads: one client serves the upload workers at once; each request is one thread's,
// on a handle it takes from the idle ones and gives back. The pool's mutex guards the
// idle handles and is held for no curl call. The share's locks are curl's: it takes and
// releases them through the callbacks below, never one inside another.
#include "collector_api_client/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "collector_contracts/json.hpp"
#include "collector_contracts/text.hpp"
#include "collector_contracts/utf8.hpp"
#include "reply_charset.hpp"
#include "vantrel_platform/locking.hpp"

namespace collector_api_client::client {

namespace cerr = collector_contracts::error;
namespace json = collector_contracts::json;
namespace text = collector_contracts::text;
using error::IngestErrorKind;
using vantrel_platform::locking::Lock;

// ---- replies ---------------------------------------------------------------------------

namespace {

enum class Field : std::uint8_t {
  Error,
  Reason,
  Detail,
  MinDesktopVersion,
  MinParserVersion,
  Sessions,
  SkippedConflict,
  Count
};

std::optional<Field> field_of(std::string_view key) {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Field::Count)> kNames = {
      "error",    "reason",          "detail", "min_desktop_version", "min_parser_version",
      "sessions", "skipped_conflict"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// A count: an integer written without fraction in 0..4,294,967,295.
std::optional<std::uint32_t> count_of(const json::Value& value) {
  const auto* i = value.if_int();
  if (i == nullptr || *i < 0 || *i > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*i);
}

bool read_body(std::string_view text, IngestResponseBody& out) {
  json::Parser parser;
  const auto value = parser.parse(text);
  if (!value) return false;
  const auto* members = value->if_object();
  if (members == nullptr) return false;
  std::array<bool, static_cast<std::size_t>(Field::Count)> seen{};
  for (const auto& [key, member] : *members) {
    const auto field = field_of(key);
    if (!field) continue;
    auto& was_seen = seen[static_cast<std::size_t>(*field)];
    if (was_seen) return false;
    was_seen = true;
    if (member.is_null()) continue;
    if (*field == Field::Sessions || *field == Field::SkippedConflict) {
      const auto count = count_of(member);
      if (!count) return false;
      (*field == Field::Sessions ? out.sessions : out.skipped_conflict) = *count;
      continue;
    }
    const auto* s = member.if_string();
    if (s == nullptr) return false;
    switch (*field) {
      case Field::Error:
        out.error = *s;
        break;
      case Field::Reason:
        out.reason = *s;
        break;
      case Field::Detail:
        out.detail = *s;
        break;
      case Field::MinDesktopVersion:
        out.min_desktop_version = *s;
        break;
      default:
        out.min_parser_version = *s;
        break;
    }
  }
  return true;
}

}  // namespace

IngestResponseBody parse_response_body(std::string_view body) {
  IngestResponseBody out;
  if (!read_body(body, out)) return {};
  return out;
}

IngestOutcome classify_response(std::uint16_t status, std::string_view body) {
  auto reply = parse_response_body(body);
  switch (status) {
    case 202:
      return IngestAccepted{reply.sessions.value_or(0), reply.skipped_conflict.value_or(0)};
    case 400:
      return IngestError(IngestErrorKind::InvalidEnvelope);
    case 401:
      return IngestError::unauthorized(std::move(reply.reason).value_or(""));
    case 413:
      return IngestError(IngestErrorKind::PayloadTooLarge);
    case 426:
      return IngestError::upgrade_required({std::move(reply.detail).value_or(""),
                                            std::move(reply.min_desktop_version).value_or(""),
                                            std::move(reply.min_parser_version).value_or("")});
    case 429:
      return IngestError(IngestErrorKind::RateLimited);
    case 503:
      if (reply.error == "enqueue_failed") return IngestError(IngestErrorKind::EnqueueFailed);
      if (reply.error == "policy_unavailable") return PolicyUnavailable{};
      if (reply.error == "session_claim_unavailable") {
        return IngestError(IngestErrorKind::SessionClaimUnavailable);
      }
      return IngestError(IngestErrorKind::InternalServerError);
    default:
      return IngestError(IngestErrorKind::InternalServerError);
  }
}

std::string describe_send_error(const SendError& error) {
  std::string out = error.text;
  std::string kinds;
  const auto add_kind = [&](bool applies, std::string_view kind) {
    if (!applies) return;
    if (!kinds.empty()) kinds += ',';
    kinds += kind;
  };
  add_kind(error.timeout, "timeout");
  add_kind(error.connect, "connect");
  add_kind(error.request, "request");
  add_kind(error.body && !error.request, "body");
  if (!kinds.empty()) out += "; kind=" + kinds;
  for (const auto& cause : error.causes) out += "; caused by: " + cause;
  return out;
}

// ---- request body ------------------------------------------------------------------------

namespace {

// The envelope around the facts; `drain` as for the facts' own writer.
void write_envelope(std::string& out, const IngestEnvelope& envelope, std::size_t drain_at,
                    const collector_contracts::facts::TextDrain* drain) {
  out += "{\"batch\":{\"source\":";
  collector_contracts::facts::write_enum_json(out, envelope.batch.source);
  out += ",\"collector_batch_id\":";
  json::write_string(out, envelope.batch.collector_batch_id);
  out += ",\"desktop_version\":";
  json::write_string(out, envelope.batch.desktop_version);
  out += ",\"parser_version\":";
  json::write_string(out, envelope.batch.parser_version);
  out += "},\"facts\":";
  collector_contracts::facts::write_json(out, envelope.facts, drain_at, drain);
  out += '}';
}

// What deflate writes into at a time.
constexpr std::size_t kGzipChunk = 32 * 1024;

// One gzip member written as its text comes, piece by piece: deflate's output does not
// depend on how its input is cut.
class GzipWriter {
 public:
  explicit GzipWriter(std::string& out) : out_(out) {
    out_.clear();
    // windowBits 15 + 16 asks zlib for a gzip wrapper; its default header has no name and mtime 0.
    const int code = deflateInit2(&stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
      failed_ = failure("gzip write", code);
    } else {
      open_ = true;
    }
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() {
    if (open_) deflateEnd(&stream_);
  }

  void write(std::string_view data) { run(data, false); }

  // The member's end; the first failure, if any.
  cerr::Status<IngestError> finish() {
    run({}, true);
    if (failed_) return std::move(*failed_);
    return cerr::Unit{};
  }

 private:
  IngestError failure(const char* step, int code) const {
    const char* detail = stream_.msg != nullptr ? stream_.msg : zError(code);
    return IngestError::transport(cerr::Error(detail).context(step));
  }

  void run(std::string_view data, bool last) {
    if (failed_) return;
    std::size_t offset = 0;
    int code = Z_OK;
    do {
      const std::size_t take = std::min<std::size_t>(data.size() - offset, std::numeric_limits<uInt>::max());
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      stream_.avail_in = static_cast<uInt>(take);
      offset += take;
      const bool finishing = last && offset == data.size();
      do {
        stream_.next_out = buffer_.data();
        stream_.avail_out = static_cast<uInt>(buffer_.size());
        code = deflate(&stream_, finishing ? Z_FINISH : Z_NO_FLUSH);
        if (code == Z_STREAM_ERROR || (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)) {
          failed_ = failure(finishing ? "gzip finish" : "gzip write", code);
          return;
        }
        out_.append(reinterpret_cast<const char*>(buffer_.data()), buffer_.size() - stream_.avail_out);
      } while (stream_.avail_out == 0);
    } while (offset < data.size());
    if (last && code != Z_STREAM_END) failed_ = failure("gzip finish", code);
  }

  std::string& out_;
  z_stream stream_{};
  bool open_ = false;
  std::optional<IngestError> failed_;
  std::array<unsigned char, kGzipChunk> buffer_{};
};

}  // namespace

void write_json(std::string& out, const IngestEnvelope& envelope) {
  write_envelope(out, envelope, 0, nullptr);
}

cerr::Result<std::string, IngestError> gzip(std::string_view data) {
  std::string out;
  if (auto packed = gzip(data, out); !packed) return std::move(packed).error();
  return out;
}

cerr::Status<IngestError> gzip(std::string_view data, std::string& out) {
  GzipWriter writer(out);
  out.reserve(std::min<std::size_t>(data.size() / 4 + 64, kMaxBodyBytes + kGzipChunk));
  writer.write(data);
  return writer.finish();
}

std::string ingest_endpoint(std::string_view ingest_url) {
  while (!ingest_url.empty() && ingest_url.back() == '/') ingest_url.remove_suffix(1);
  std::string out(ingest_url);
  out += "/v1/ingest";
  return out;
}

// ---- transport ---------------------------------------------------------------------------

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};
struct Cancelled {};
using SendResult = std::variant<Reply, SendError, Cancelled>;

// A header value may hold no control character besides tab: a CR or LF would end the
// header early and let the rest be read as another header or request.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool is_loopback_host(std::string host) {
  if (text::ascii_iequals(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The credential travels only over https, or over plain http to this machine.
// The scheme is "http" (in any case); check_endpoint has already allowed it only to a
// loopback host.
bool is_plain_http(std::string_view url) { return text::ascii_istarts_with(url, "http:"); }

std::optional<SendError> check_endpoint(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return SendError{"out of memory", false, false, false, false, {}};
  std::optional<SendError> problem;
  char* scheme = nullptr;
  char* host = nullptr;
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    problem = SendError{"builder error: invalid URL", false, false, false, false, {curl_url_strerror(code)}};
  } else if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    problem = SendError{"builder error: invalid URL", false, false, false, false, {}};
  } else if (std::string_view(scheme) != "https" && std::string_view(scheme) != "http") {
    problem = SendError{"builder error: URL scheme is not http or https", false, false, false, false, {}};
  } else if (std::string_view(scheme) == "http" && !is_loopback_host(host)) {
    problem = SendError{"builder error: plain http is only allowed to a loopback host; use https",
                        false,
                        false,
                        false,
                        false,
                        {}};
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return problem;
}

SendError send_error_of(CURLcode code, const char* detail) {
  SendError e;
  e.text = curl_easy_strerror(code);
  e.timeout = code == CURLE_OPERATION_TIMEDOUT;
  e.connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
              code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_SSL_CONNECT_ERROR ||
              code == CURLE_PEER_FAILED_VERIFICATION;
  e.request = true;
  if (detail != nullptr && *detail != '\0' && e.text != detail) e.causes.emplace_back(detail);
  return e;
}

// Collects one transfer's reply: the final status line and a capped body.
struct Exchange {
  std::uint16_t status = 0;
  bool headers_done = false;
  bool body_too_long = false;
  std::string body;

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers_done = false;
      self->status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        unsigned value = 0;
        for (std::size_t i = space + 1; i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') return 0;
          value = value * 10 + static_cast<unsigned>(line[i] - '0');
        }
        self->status = static_cast<std::uint16_t>(value);
      }
    } else if ((line == "\r\n" || line == "\n") && self->status >= 200) {
      self->headers_done = true;
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (self->body.size() + n > kMaxReplyBytes) {
      self->body_too_long = true;
      return 0;  // aborts the transfer; the body counts as unreadable
    }
    self->body.append(data, n);
    return n;
  }
};

}  // namespace

struct CollectorApiClient::Impl {
  // One multi handle with its easy handle; the multi keeps the connection cache, so an
  // idle pair taken again reuses its open connection.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  CollectorApiClientConfig config;
  std::string endpoint;
  CURLSH* share = nullptr;
  // Plain mutexes: curl locks and unlocks them in separate calls, out of the analysis' sight.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  vantrel_platform::locking::Mutex pool_mutex;
  std::vector<Handle> idle VANTREL_GUARDED_BY(pool_mutex);

  ~Impl() {
    for (auto& handle : idle) {
      curl_easy_cleanup(handle.easy);
      curl_multi_cleanup(handle.multi);
    }
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  std::optional<Handle> take() VANTREL_EXCLUDES(pool_mutex) {
    {
      const Lock guard(pool_mutex);
      if (!idle.empty()) {
        Handle handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    Handle handle{curl_multi_init(), curl_easy_init()};
    if (handle.multi == nullptr || handle.easy == nullptr) {
      if (handle.easy) curl_easy_cleanup(handle.easy);
      if (handle.multi) curl_multi_cleanup(handle.multi);
      return std::nullopt;
    }
    return handle;
  }

  void give_back(Handle handle) VANTREL_EXCLUDES(pool_mutex) {
    const Lock guard(pool_mutex);
    idle.push_back(handle);
  }

  SendResult send(const std::string& body, const CancelToken* cancel);
};

SendResult CollectorApiClient::Impl::send(const std::string& body, const CancelToken* cancel) {
  if (auto problem = check_endpoint(endpoint)) return *problem;
  if (!valid_header_value(config.collector_secret)) {
    // The secret itself never appears in the text.
    return SendError{"builder error: the collector credential is not a valid header value",
                     false,
                     false,
                     false,
                     false,
                     {}};
  }
  auto handle = take();
  if (!handle) return SendError{"out of memory", false, false, true, false, {}};

  CURL* easy = handle->easy;
  curl_easy_reset(easy);
  std::array<char, CURL_ERROR_SIZE> detail{};
  Exchange exchange;
  const std::string secret_header = config.collector_secret.empty()
                                        ? std::string("X-Vantrel-Collector-Secret;")
                                        : "X-Vantrel-Collector-Secret: " + config.collector_secret;
  curl_slist* headers = nullptr;
  // "Name:" with no value removes a header libcurl would add on its own.
  for (const char* line : {secret_header.c_str(), "Content-Type: application/json", "Content-Encoding: gzip",
                           "Accept:", "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers, line);
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      give_back(*handle);
      return SendError{"out of memory", false, false, true, false, {}};
    }
    headers = grown;
  }
  const auto timeout_ms = std::max<long>(
      1, static_cast<long>(std::min<std::int64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout).count(),
             std::numeric_limits<long>::max())));
  curl_easy_setopt(easy, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy tunnel's own "200 Connection established" is not the service's reply.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Plain http goes only to this machine, and never through a proxy, which would see
  // the credential in clear text.
  if (is_plain_http(endpoint)) {
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail.data());

  curl_multi_add_handle(handle->multi, easy);
  std::optional<CURLcode> done;
  bool cancelled = false;
  while (!done) {
    int running = 0;
    const CURLMcode mcode = curl_multi_perform(handle->multi, &running);
    if (mcode != CURLM_OK) {
      done = CURLE_FAILED_INIT;
      std::snprintf(detail.data(), detail.size(), "%s", curl_multi_strerror(mcode));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) done = msg->data.result;
    }
    if (done) break;
    // Once the service's status line is in, the batch may have been accepted: the body
    // is read to its end (within its cap and the request timeout) whatever the token says.
    if (cancel != nullptr && exchange.status < 200 && cancel->cancelled()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(handle->multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  std::string content_type;
  if (char* type = nullptr;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    content_type = type;
  }
  curl_multi_remove_handle(handle->multi, easy);
  curl_slist_free_all(headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  give_back(*handle);

  if (cancelled) return Cancelled{};
  if (exchange.headers_done) {
    // A reply arrived; a body that could not be read whole counts as "{}".
    if (*done != CURLE_OK || exchange.body_too_long) return Reply{exchange.status, "{}"};
    return Reply{exchange.status, internal::decode_body(exchange.body, content_type)};
  }
  return send_error_of(*done, detail.data());
}

cerr::Result<CollectorApiClient> CollectorApiClient::create(CollectorApiClientConfig config) {
  // libcurl's global state is the program's to set up (a libcurl built thread-safe sets it
  // up itself at its first handle otherwise).
  auto impl = std::make_unique<Impl>();
  impl->endpoint = ingest_endpoint(config.ingest_url);
  impl->config = std::move(config);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return cerr::Error("curl_share_init failed").context("build http client");
  // Name lookups and TLS sessions are shared between the client's concurrent calls.
  CURLSHcode code = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  if (code == CURLSHE_OK) code = curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  if (code == CURLSHE_OK) code = curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  if (code == CURLSHE_OK) code = curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code == CURLSHE_OK) code = curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK) return cerr::Error(curl_share_strerror(code)).context("build http client");
  return CollectorApiClient(std::move(impl));
}

CollectorApiClient::CollectorApiClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CollectorApiClient::CollectorApiClient(CollectorApiClient&&) noexcept = default;
CollectorApiClient& CollectorApiClient::operator=(CollectorApiClient&&) noexcept = default;
CollectorApiClient::~CollectorApiClient() = default;

const CollectorApiClientConfig& CollectorApiClient::config() const { return impl_->config; }

namespace {

// The envelope's JSON around the facts and its three texts, and the most a byte of a
// text can take escaped ("\u001f").
constexpr std::size_t kEnvelopeJsonBytes = 128;
constexpr std::size_t kMaxEscapedByteLength = 6;
// The JSON handed to the compressor at a time.
constexpr std::size_t kTextPieceBytes = 64 * 1024;

}  // namespace

// The JSON is compressed as it is written, a piece at a time, so a large batch's text is
// never held whole: only its compressed body is.
cerr::Result<PreparedIngest, IngestError> prepare_ingest(const IngestEnvelope& envelope) {
  PreparedIngest request{envelope.batch, {}};
  std::string text;
  GzipWriter writer(request.body);
  // The body compresses to about a quarter of its text at the least; reserved at once, it
  // does not grow through every doubling.
  const BatchMeta& meta = envelope.batch;
  const std::size_t expected =
      envelope.facts_json_bytes + kEnvelopeJsonBytes +
      kMaxEscapedByteLength *
          (meta.collector_batch_id.size() + meta.desktop_version.size() + meta.parser_version.size());
  if (envelope.facts_json_bytes != 0 && expected <= kMaxBodyBytes) request.body.reserve(expected / 4 + 64);
  std::size_t written = 0;
  const collector_contracts::facts::TextDrain drain = [&](std::string& piece) {
    written += piece.size();
    // A body this large is refused whatever it compresses to; the rest is not compressed.
    if (written <= kMaxBodyBytes) writer.write(piece);
    piece.clear();
  };
  write_envelope(text, envelope, kTextPieceBytes, &drain);
  drain(text);
  if (written > kMaxBodyBytes) return IngestError(IngestErrorKind::PayloadTooLarge);
  if (auto compressed = writer.finish(); !compressed) return std::move(compressed).error();
  // Only the compressed body lives through the retries.
  if (request.body.size() > kMaxBodyBytes) return IngestError(IngestErrorKind::PayloadTooLarge);
  return request;
}

cerr::Result<PreparedIngest, IngestError> IngestClient::prepare(const IngestEnvelope& envelope) {
  return prepare_ingest(envelope);
}

cerr::Result<IngestAccepted, IngestError> IngestClient::ingest(const IngestEnvelope& envelope,
                                                               const CancelToken* cancel) {
  auto request = prepare(envelope);
  if (!request.ok()) return std::move(request).error();
  return post(*request, cancel);
}

cerr::Result<IngestAccepted, IngestError> CollectorApiClient::post(const PreparedIngest& request,
                                                                   const CancelToken* cancel) {
  const auto& config = impl_->config;
  const std::string& body = request.body;
  const std::uint64_t last = config.max_retries;
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (cancel != nullptr && cancel->cancelled()) return IngestError::transport("request cancelled");
    auto sent = impl_->send(body, cancel);
    if (std::holds_alternative<Cancelled>(sent)) return IngestError::transport("request cancelled");
    if (auto* failure = std::get_if<SendError>(&sent)) {
      if (attempt >= last)
        return IngestError::transport("http send failed: " + describe_send_error(*failure));
    } else {
      const auto& reply = std::get<Reply>(sent);
      auto outcome = classify_response(reply.status, reply.body);
      if (auto* accepted = std::get_if<IngestAccepted>(&outcome)) return *accepted;
      if (auto* rejected = std::get_if<IngestError>(&outcome)) return std::move(*rejected);
      if (attempt >= last) {
        return IngestError::transport("policy_unavailable after " + std::to_string(attempt + 1) +
                                      " attempts");
      }
    }
    auto waited = retry::backoff(cancel, config.retry_base_delay, static_cast<std::uint32_t>(attempt));
    if (!waited.ok()) return IngestError::transport(std::move(waited).error());
  }
}

}  // namespace collector_api_client::client
