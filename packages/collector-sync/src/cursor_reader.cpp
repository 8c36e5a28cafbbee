#include "collector_sync/cursor_reader.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <utility>

#include "collector_contracts/utf8.hpp"
#include "collector_parser/cursor_records.hpp"
#include "collector_parser/cursor_session.hpp"
#include "collector_sync/assemble_units.hpp"
#include "collector_sync/git_remote.hpp"

namespace collector_sync::cursor_reader {

namespace fs = std::filesystem;
namespace json = collector_contracts::json;
using collector_contracts::enums::AgentSource;
using collector_contracts::error::Unit;
using collector_parser::cursor_records::created_at;

namespace {

constexpr std::string_view kComposerPrefix = "composerData:";
constexpr std::string_view kBubblePrefix = "bubbleId:";
constexpr const char* kListComposers = "SELECT key, value FROM cursorDiskKV WHERE key GLOB 'composerData:*'";
constexpr const char* kReadBubbles = "SELECT key, value FROM cursorDiskKV WHERE key GLOB ?1";

// Sets `key` in the object, replacing every earlier copy of it.
void set_member(json::Object& object, std::string_view key, json::Value value) {
  std::erase_if(object, [&](const json::Member& member) { return member.first == key; });
  object.emplace_back(std::string(key), std::move(value));
}

Result<Unit> copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return CursorReadError::io("copy " + from.string() + " to " + to.string(), ec);
  return Unit{};
}

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// --- CursorReadError ---

CursorReadError CursorReadError::io(std::string what, std::error_code code) {
  CursorReadError error;
  error.kind_ = Kind::Io;
  error.io_what_ = std::move(what);
  error.io_code_ = code;
  return error;
}

CursorReadError CursorReadError::sqlite(sqlite::SqliteError error) {
  CursorReadError out;
  out.kind_ = Kind::Sqlite;
  out.sqlite_ = std::move(error);
  return out;
}

CursorReadError CursorReadError::store(cursor::CursorStoreError error) {
  CursorReadError out;
  out.kind_ = Kind::Store;
  out.store_ = std::move(error);
  return out;
}

std::string CursorReadError::text() const {
  switch (kind_) {
    case Kind::Io:
      return "cursor snapshot io error";
    case Kind::Sqlite:
      return "cursor snapshot sqlite error";
    case Kind::Store:
      return "cursor cursor-store error";
  }
  return {};
}

std::string CursorReadError::source_text() const {
  switch (kind_) {
    case Kind::Io:
      return io_what_ + ": " + io_code_.message();
    case Kind::Sqlite:
      return sqlite_.text();
    case Kind::Store:
      return store_->text();
  }
  return {};
}

std::string CursorReadError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::Io:
      out = "Io(Error { code: " + std::to_string(io_code_.value()) + ", message: ";
      cursor::append_escaped_debug(out, source_text());
      out += " })";
      break;
    case Kind::Sqlite:
      out = "Sqlite(SqliteError { code: " + std::to_string(sqlite_.code) + ", message: ";
      cursor::append_escaped_debug(out, sqlite_.message);
      out += " })";
      break;
    case Kind::Store:
      out = "Store(" + store_->debug() + ")";
      break;
  }
  return out;
}

collector_contracts::error::Error CursorReadError::to_error() const {
  if (kind_ == Kind::Store) return store_->to_error().context(text());
  return collector_contracts::error::Error(source_text()).context(text());
}

// --- CursorSnapshot ---

std::string snapshot_uri(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size() + 8);
  for (const char c : path) {
    switch (c) {
      case '%':
        escaped += "%25";
        break;
      case '?':
        escaped += "%3f";
        break;
      case '#':
        escaped += "%23";
        break;
      default:
        escaped += c;
    }
  }
  return "file:" + escaped + "?mode=ro";
}

Result<CursorSnapshot> CursorSnapshot::open(const fs::path& db_path, const fs::path& scratch_dir) {
  std::string name = db_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !collector_contracts::utf8::is_valid(name)) {
    name = "state.vscdb";
  }

  std::error_code ec;
  const fs::path scratch = fs::absolute(scratch_dir, ec);
  if (ec) return CursorReadError::io("resolve " + scratch_dir.string(), ec);
  // mkdtemp draws the six characters from [A-Za-z0-9], retries while a name is taken,
  // and makes the directory 0700: it holds a copy of the user's chats.
  std::string pattern = (scratch / (std::string(kSnapshotDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return CursorReadError::io("create a directory in " + scratch.string(),
                               std::error_code(errno, std::generic_category()));
  }
  // From here on the directory is removed on every path, success included, when the
  // snapshot leaves scope.
  CursorSnapshot snapshot{sqlite::Connection{}, fs::path(pattern)};
  const fs::path copy = snapshot.dir_ / name;
  if (auto copied = copy_into(db_path, copy); !copied) return std::move(copied).error();
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_path;
    side += suffix;
    if (!has_metadata(side)) continue;
    fs::path side_copy = copy;
    side_copy += suffix;
    if (auto copied = copy_into(side, side_copy); !copied) return std::move(copied).error();
  }
  auto conn = sqlite::Connection::open_read_only_uri(snapshot_uri(copy.string()));
  if (!conn) return CursorReadError::sqlite(std::move(conn).error());
  snapshot.conn_ = std::move(conn).value();
  return snapshot;
}

CursorSnapshot::CursorSnapshot(CursorSnapshot&& other) noexcept
    : conn_(std::move(other.conn_)), dir_(std::exchange(other.dir_, {})), parser_(std::move(other.parser_)) {}

CursorSnapshot::~CursorSnapshot() {
  conn_.close();
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void remove_stale_snapshots(const fs::path& scratch_dir) {
  std::error_code ec;
  fs::directory_iterator it(scratch_dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (!entry.path().filename().string().starts_with(kSnapshotDirPrefix)) continue;
    // Only real directories: a link of that name is not followed into what it points at.
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
  }
}

// --- Reading ---

std::string bubble_glob_pattern(std::string_view composer_id) {
  std::string pattern(kBubblePrefix);
  for (const char c : composer_id) {
    if (c == '*' || c == '?' || c == '[') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  pattern += ":*";
  return pattern;
}

Result<std::vector<ComposerRow>> list_composers(CursorSnapshot& snapshot) {
  auto stmt = snapshot.connection().prepare(kListComposers);
  if (!stmt) return CursorReadError::sqlite(std::move(stmt).error());
  json::Parser& parser = snapshot.parser();
  std::vector<ComposerRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return CursorReadError::sqlite(std::move(row).error());
    if (!*row) break;
    auto key = stmt->column_text_view(0);
    if (!key) return CursorReadError::sqlite(std::move(key).error());
    // SQLite does not check that TEXT is UTF-8. Such a key is skipped as a key that is not
    // text is (the GLOB never matches a blob): its id would go into every fact of the
    // composer, and no upload of them would be accepted.
    if (!collector_contracts::utf8::is_valid(*key)) continue;
    ComposerRow composer;
    composer.composer_id =
        std::string(key->starts_with(kComposerPrefix) ? key->substr(kComposerPrefix.size()) : *key);
    if (const auto value = parser.parse(stmt->column_bytes_view(1)); value && json::object(&*value)) {
      if (const auto model = json::text(json::get(json::get(*value, "modelConfig"), "modelName"))) {
        composer.model = std::string(*model);
      }
      composer.created_at = json::integer(json::get(*value, "createdAt"));
    }
    rows.push_back(std::move(composer));
  }
  return rows;
}

bool bubble_order_is_less(const json::Value& a, const json::Value& b) {
  const auto time_a = created_at(a);
  const auto time_b = created_at(b);
  if (time_a != time_b) return time_a < time_b;  // none sorts before every time
  return json::text(json::get(a, "bubbleId")).value_or("") <
         json::text(json::get(b, "bubbleId")).value_or("");
}

std::optional<std::int64_t> newest_bubble_created_at(std::span<const json::Value> bubbles) {
  std::optional<std::int64_t> newest;
  for (const json::Value& bubble : bubbles) {
    const auto time = created_at(bubble);
    if (time && (!newest || *time > *newest)) newest = time;
  }
  return newest;
}

namespace {

// Calls `take` with the value bytes of each bubble row of the composer (its keys checked
// as read_bubbles says).
template <typename Take>
Result<Unit> for_each_bubble_value(CursorSnapshot& snapshot, const ComposerRow& composer, Take take) {
  // Prepared for each composer: with the pattern bound, SQLite can turn the GLOB's literal
  // prefix into a range of the key index.
  auto stmt = snapshot.connection().prepare(kReadBubbles);
  if (!stmt) return CursorReadError::sqlite(std::move(stmt).error());
  const std::string pattern = bubble_glob_pattern(composer.composer_id);
  if (auto bound = stmt->bind(1, pattern); !bound) return CursorReadError::sqlite(std::move(bound).error());
  const std::size_t prefix_size = kBubblePrefix.size() + composer.composer_id.size() + 1;
  while (true) {
    auto row = stmt->step();
    if (!row) return CursorReadError::sqlite(std::move(row).error());
    if (!*row) return Unit{};
    auto key = stmt->column_text_view(0);
    if (!key) return CursorReadError::sqlite(std::move(key).error());
    if (key->size() < prefix_size || key->find(':', prefix_size) != std::string_view::npos) continue;
    take(stmt->column_bytes_view(1));
  }
}

// The change signal of a composer's bubbles: how many read_bubbles keeps and the newest
// time among them. Each value is read as read_bubbles reads it, so both agree, but only
// its time is built: an unchanged composer costs no copy of its chats.
struct BubbleScan {
  std::int64_t count = 0;
  std::optional<std::int64_t> newest;
};

Result<BubbleScan> scan_bubbles(CursorSnapshot& snapshot, const ComposerRow& composer) {
  static constexpr std::string_view kTimeKey[] = {"createdAt"};
  json::Parser& parser = snapshot.parser();
  BubbleScan scan;
  auto done = for_each_bubble_value(snapshot, composer, [&](std::string_view bytes) {
    const auto picked = parser.parse_picked(bytes, kTimeKey);
    if (!picked || json::object(&*picked) == nullptr) return;
    ++scan.count;
    const auto time = created_at(*picked);
    if (time && (!scan.newest || *time > *scan.newest)) scan.newest = time;
  });
  if (!done) return std::move(done).error();
  return scan;
}

}  // namespace

Result<std::vector<json::Value>> read_bubbles(CursorSnapshot& snapshot, const ComposerRow& composer) {
  const json::Value model = composer.model ? json::Value(*composer.model) : json::Value(nullptr);
  json::Parser& parser = snapshot.parser();
  std::vector<json::Value> bubbles;
  auto done = for_each_bubble_value(snapshot, composer, [&](std::string_view bytes) {
    auto value = parser.parse(bytes);
    if (!value) return;
    json::Object* object = value->if_object();
    if (object == nullptr) return;
    set_member(*object, "__composer_id", json::Value(composer.composer_id));
    set_member(*object, "__model", model);
    if (composer.created_at) set_member(*object, "__started_at", json::Value(*composer.created_at));
    bubbles.push_back(std::move(*value));
  });
  if (!done) return std::move(done).error();

  // Each bubble's sort key is read once, not once per comparison.
  struct Key {
    std::optional<std::int64_t> time;
    std::string_view id;
  };
  std::vector<Key> keys;
  keys.reserve(bubbles.size());
  for (const json::Value& bubble : bubbles) {
    keys.push_back({created_at(bubble), json::text(json::get(bubble, "bubbleId")).value_or("")});
  }
  std::vector<std::size_t> order(bubbles.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].time != keys[b].time) return keys[a].time < keys[b].time;
    return keys[a].id < keys[b].id;
  });
  std::vector<json::Value> sorted;
  sorted.reserve(bubbles.size());
  for (const std::size_t i : order) sorted.push_back(std::move(bubbles[i]));
  return sorted;
}

Result<std::vector<sync_cycle::SyncUnit>> assemble_cursor_units(const fs::path& db_path,
                                                                const fs::path& scratch_dir,
                                                                cursor::CursorStore& store,
                                                                std::int64_t cutoff_ms) {
  remove_stale_snapshots(scratch_dir);
  auto snapshot = CursorSnapshot::open(db_path, scratch_dir);
  if (!snapshot) return std::move(snapshot).error();
  auto composers = list_composers(*snapshot);
  if (!composers) return std::move(composers).error();

  std::vector<sync_cycle::SyncUnit> units;
  for (const ComposerRow& composer : *composers) {
    // The tests need only the bubbles' count and times; the bubbles themselves are built
    // for the composers that are selected.
    const auto scan = scan_bubbles(*snapshot, composer);
    if (!scan) return scan.error();
    const std::optional<std::int64_t> newest = scan->newest;

    std::optional<std::int64_t> latest = composer.created_at;
    if (newest && (!latest || *newest > *latest)) latest = newest;
    if (latest && static_cast<double>(*latest) < static_cast<double>(cutoff_ms)) continue;

    auto stored = store.get_composer(AgentSource::Cursor, composer.composer_id);
    if (!stored) return CursorReadError::store(std::move(stored).error());
    const std::int64_t bubble_count = scan->count;
    if (*stored && (*stored)->bubble_count == bubble_count &&
        newest.value_or(0) <= (*stored)->max_created_at) {
      continue;
    }
    auto bubbles = read_bubbles(*snapshot, composer);
    if (!bubbles) return std::move(bubbles).error();

    sync_cycle::SyncUnit unit;
    const auto fields = collector_parser::cursor_session::cursor_session_fields(*bubbles);
    const auto hint = collector_parser::cursor_session::cursor_repo_hint(*bubbles);
    unit.context.vendor_started_at = fields.started_at_ms;
    unit.context.vendor_session_id = fields.composer_id;
    unit.context.normalized_git_remote = git_remote::normalize_git_remote(hint.value_or(""));
    unit.context.repo_path_fallback = std::string(assemble_units::last_path_component(hint.value_or("")));
    unit.context.repo_root = hint.value_or("");
    unit.cursor.value = cursor::ComposerCursor{composer.composer_id, bubble_count, newest.value_or(0)};
    unit.records = std::move(bubbles).value();
    units.push_back(std::move(unit));
  }
  return units;
}

}  // namespace collector_sync::cursor_reader
