#include "collector_embedder/connection.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "collector_contracts/json.hpp"
#include "collector_contracts/utf8.hpp"
#include "collector_embedder/defaults.hpp"
#include "vantrel_platform/file.hpp"
#include "vantrel_platform/private_dir.hpp"

namespace collector_embedder::connection {

namespace cerr = collector_contracts::error;
namespace file = vantrel_platform::file;
namespace json = collector_contracts::json;

namespace {

cerr::Error os_error(int code) { return cerr::Error(std::generic_category().message(code)); }

constexpr std::string_view kChooseAnother = "set VANTREL_STATE_DIR to a directory of yours alone";

// A state directory that could not be had. A refusal names the directory that failed
// and the chmod that mends it; where none does (somebody else's directory, a link or a
// file in the way) it says how to choose another.
cerr::Error state_dir_error(file::FileError error, std::string line) {
  if (file::is_refusal(error) && !file::chmod_mends(error)) {
    error.detail += (error.detail.empty() ? "" : "; ") + std::string(kChooseAnother);
  }
  return to_error(error).context(std::move(line));
}

// Creates the directory and every missing one above it 0700, each through the one checked
// before it, and holds it open. One that exists is used only when it is ours, not a link,
// and nobody else can write to it: another user could have put a record of their own in
// it. Rights to read or enter ours are taken away.
cerr::Result<vantrel_platform::fd::UniqueFd> open_private_dir(const std::filesystem::path& dir,
                                                              const char* what) {
  auto opened = file::open_private_directory(dir, file::WiderRights::Narrow, file::Parents::Create);
  if (!opened)
    return state_dir_error(std::move(opened).error(), std::string("create ") + what + " dir " + dir.string());
  return std::move(opened).value();
}

// The working directory as the state directory (an empty root): checked like any other,
// but neither created nor narrowed, since it is the user's and not ours.
file::Result<vantrel_platform::fd::UniqueFd> open_working_dir() {
  return file::open_private_directory(".", file::WiderRights::Leave);
}

// The record's bytes, as read by name or through the state directory, into a record.
cerr::Result<std::optional<Connection>> connection_from(const std::filesystem::path& path,
                                                        file::Result<std::string> bytes) {
  if (!bytes) {
    if (bytes.error().missing()) return std::optional<Connection>();
    return to_error(bytes.error()).context("read " + path.string());
  }
  auto parsed = parse_connection(*bytes);
  if (!parsed.ok()) return std::move(parsed).error().context("parse " + path.string());
  return std::optional<Connection>(std::move(parsed).value());
}

constexpr std::array<std::string_view, 5> kKeys = {"org_id", "collector_id", "convex_url", "ingest_url",
                                                   "expires_at"};
constexpr std::size_t kExpiresAt = 4;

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
    if (seen[index]) return cerr::Error("duplicate field `" + std::string(key) + "`");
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
  VANTREL_RETURN_IF_ERROR(open_state_dir());
  return cerr::Unit{};
}

cerr::Result<vantrel_platform::fd::UniqueFd> Paths::open_state_dir() const {
  vantrel_platform::fd::UniqueFd held;
  if (root.empty()) {
    auto cwd = open_working_dir();
    if (!cwd) return state_dir_error(std::move(cwd).error(), "create state dir " + root.string());
    held = std::move(cwd).value();
  } else {
    VANTREL_ASSIGN_OR_RETURN(held, open_private_dir(root, "state"));
  }
  VANTREL_RETURN_IF_ERROR(open_private_dir(scratch_dir(), "scratch"));
  return held;
}

cerr::Result<std::optional<Connection>> Paths::load_connection() const {
  if (root.empty()) {
    // Anybody may write to a working directory that fails the check: nothing in it is read.
    auto cwd = open_working_dir();
    if (!cwd) return state_dir_error(std::move(cwd).error(), "read " + connection_file().string());
    return load_connection_in(cwd.value());
  }
  const auto path = connection_file();
  return connection_from(path, file::read_regular_file(path, file::ReadOptions{kMaxConnectionBytes}));
}

cerr::Result<std::optional<Connection>> Paths::load_connection_in(
    const vantrel_platform::fd::UniqueFd& state_dir) const {
  return connection_from(connection_file(), file::read_regular_file_in(
                                                state_dir, connection_file().filename().string(),
                                                file::ReadOptions{kMaxConnectionBytes, file::Oversize::Fail,
                                                                  /*follow_links=*/false}));
}

cerr::Status<> Paths::save_connection(const Connection& connection) const {
  const auto path = connection_file();
  if (auto written = file::write_file_atomically(path, write_connection(connection), kPrivateFileMode);
      !written) {
    return to_error(written.error()).context("write " + path.string());
  }
  return cerr::Unit{};
}

cerr::Status<> create_private_file(const std::filesystem::path& path) {
  // Whatever is there already is left alone for the opener to judge in its own words,
  // except a link or a file of somebody else's: either would take our store elsewhere.
  if (auto created = file::create_unless_present(path, kPrivateFileMode); !created) {
    return to_error(created.error()).context("create " + path.string());
  }
  return cerr::Unit{};
}

cerr::Status<> Paths::clear_connection_only() const { return remove_if_present(connection_file()); }

}  // namespace collector_embedder::connection
