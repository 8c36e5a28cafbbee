#include "collector_embedder/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "collector_contracts/json.hpp"
#include "collector_contracts/utf8.hpp"
#include "collector_embedder/defaults.hpp"

namespace collector_embedder::connection {

namespace cerr = collector_contracts::error;
namespace json = collector_contracts::json;

namespace {

cerr::Error os_error(int code) { return cerr::Error(std::generic_category().message(code)); }

constexpr std::array<std::string_view, 5> kKeys = {"org_id", "collector_id", "convex_url", "ingest_url",
                                                   "expires_at"};
constexpr std::size_t kExpiresAt = 4;
constexpr std::size_t kIngestUrl = 3;

// One value into its field; false with `problem` set when it has the wrong type.
bool take(std::size_t index, const json::Value& value, Connection& out, std::string& problem) {
  if (index == kExpiresAt) {
    if (const auto* i = value.if_int()) {
      out.expires_at = *i;
      return true;
    }
    problem = value.if_uint() != nullptr ? "integer out of range for `expires_at`"
                                         : "invalid type for `expires_at`: expected an integer";
    return false;
  }
  const auto* s = value.if_string();
  if (s == nullptr) {
    problem = "invalid type for `" + std::string(kKeys[index]) + "`: expected a string";
    return false;
  }
  std::string* fields[] = {&out.org_id, &out.collector_id, &out.convex_url, &out.ingest_url};
  *fields[index] = *s;
  return true;
}

}  // namespace

cerr::Result<Connection> parse_connection(std::string_view text) {
  if (!collector_contracts::utf8::is_valid(text)) return cerr::Error("invalid UTF-8");
  json::Parser parser;
  const auto value = parser.parse(text);
  if (!value) return cerr::Error("invalid JSON");
  Connection out;
  std::string problem;
  const auto* members = value->if_object();
  if (members == nullptr) return cerr::Error("expected a JSON object");
  std::array<bool, kKeys.size()> seen{};
  for (const auto& [key, member] : *members) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != key) ++index;
    if (index == kKeys.size()) continue;  // other keys are ignored
    if (seen[index]) return cerr::Error("duplicate field `" + key + "`");
    seen[index] = true;
    if (!take(index, member, out, problem)) return cerr::Error(problem);
  }
  for (const std::size_t required : {0, 1, 2, 4}) {
    if (!seen[required]) return cerr::Error("missing field `" + std::string(kKeys[required]) + "`");
  }
  return out;
}

std::string write_connection(const Connection& connection) {
  std::string out = "{\n  \"org_id\": ";
  json::write_string(out, connection.org_id);
  out += ",\n  \"collector_id\": ";
  json::write_string(out, connection.collector_id);
  out += ",\n  \"convex_url\": ";
  json::write_string(out, connection.convex_url);
  out += ",\n  \"ingest_url\": ";
  json::write_string(out, connection.ingest_url);
  out += ",\n  \"expires_at\": ";
  json::write_int(out, connection.expires_at);
  out += "\n}";
  return out;
}

cerr::Result<std::string> Connection::sync_ingest_url() const {
  const auto trimmed = collector_contracts::utf8::trim(ingest_url);
  if (!trimmed.empty()) return std::string(trimmed);
  if (auto known = defaults::ingest_url_for_convex(convex_url)) return *std::move(known);
  return cerr::Error("connection is missing an ingest URL for " + convex_url +
                     "; reconnect to bind this collector to the correct ingest endpoint");
}

cerr::Status<> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return cerr::Unit{};
  return os_error(errno).context("remove " + path.string());
}

cerr::Result<Paths> Paths::resolve() { return resolve(os_dirs::kHostPlatform); }

cerr::Result<Paths> Paths::resolve(os_dirs::Platform platform) {
  if (const char* state_dir = std::getenv("VANTREL_STATE_DIR"); state_dir != nullptr) {
    return Paths{std::filesystem::path(state_dir)};
  }
  const auto home = os_dirs::home_dir();
  if (!home) {
    return cerr::Error("no OS config dir; set VANTREL_STATE_DIR to choose where the CLI keeps its state");
  }
  return Paths{os_dirs::config_dir(*home, platform, std::getenv("XDG_CONFIG_HOME")) / "vantrel"};
}

std::filesystem::path Paths::cursor_db(std::string_view org_id) const {
  std::string name = "cursors-";
  for (const char c : org_id) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its character already has its '_'
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
    name += keep ? c : '_';
  }
  name += ".sqlite3";
  return root / name;
}

cerr::Status<> Paths::ensure() const {
  std::error_code ec;
  // An empty root is the working directory, which exists.
  if (!root.empty() && !std::filesystem::create_directories(root, ec) && ec) {
    return cerr::Error(ec.message()).context("create state dir " + root.string());
  }
  const auto scratch = scratch_dir();
  if (!std::filesystem::create_directories(scratch, ec) && ec) {
    return cerr::Error(ec.message()).context("create scratch dir " + scratch.string());
  }
  return cerr::Unit{};
}

cerr::Result<std::optional<Connection>> Paths::load_connection() const {
  const auto path = connection_file();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Connection>();
    return os_error(errno).context("read " + path.string());
  }
  std::string bytes;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return os_error(code).context("read " + path.string());
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = parse_connection(bytes);
  if (!parsed.ok()) return std::move(parsed).error().context("parse " + path.string());
  return std::optional<Connection>(std::move(parsed).value());
}

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

cerr::Status<> Paths::save_connection(const Connection& connection) const {
  const std::string text = write_connection(connection);
  const auto path = connection_file();
  // A sibling temporary file, unique per call so concurrent writers do not share one.
  static std::atomic<unsigned> counter{0};
  auto temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const auto failed = [&](int code) {
    ::unlink(temporary.c_str());
    return os_error(code).context("write " + path.string());
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno).context("write " + path.string());
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return failed(code);
  }
  if (::close(fd) != 0) return failed(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  // Make the rename itself durable; the record is already complete either way.
  const auto dir = root.empty() ? std::filesystem::path(".") : root;
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return cerr::Unit{};
}

cerr::Status<> Paths::clear_connection_only() const { return remove_if_present(connection_file()); }

}  // namespace collector_embedder::connection
