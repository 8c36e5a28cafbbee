#include "collector_sync/cursor.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "collector_contracts/json.hpp"
#include "collector_sync/hash.hpp"

namespace collector_sync::cursor {
namespace {

namespace enums = collector_contracts::enums;
namespace facts = collector_contracts::facts;
using collector_contracts::error::Unit;

// --- Statements. Fixed texts: nothing from outside ever becomes SQL. ---

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    // Checkpointed every 2,000 pages (8 MB), the log stays a small multiple of that
    // however much a cycle writes: 9-18 MB beside the 42 MB store of a 546 MB first
    // cycle, where 40,000 pages let it grow to 165 MB and fill a small disk, for no
    // faster a cycle. SQLite's default of 1,000 pages left about as large a log (the
    // stage's readers hold checkpoints back) and took 3-7% more wall time than 2,000.
    "PRAGMA wal_autocheckpoint = 2000;"
    "CREATE TABLE IF NOT EXISTS file_cursors ("
    "org_id TEXT NOT NULL, source TEXT NOT NULL, file_path TEXT NOT NULL, mtime_ms REAL NOT NULL, "
    "byte_offset INTEGER NOT NULL, content_hash_head TEXT NOT NULL, "
    "PRIMARY KEY (org_id, source, file_path)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS composer_cursors ("
    "org_id TEXT NOT NULL, source TEXT NOT NULL, composer_id TEXT NOT NULL, bubble_count INTEGER NOT NULL, "
    "max_created_at INTEGER NOT NULL, "
    "PRIMARY KEY (org_id, source, composer_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS fact_cursors ("
    "org_id TEXT NOT NULL, source TEXT NOT NULL, category TEXT NOT NULL, fact_identity TEXT NOT NULL, "
    "content_hash TEXT NOT NULL, "
    "PRIMARY KEY (org_id, source, category, fact_identity)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS cursor_meta ("
    "org_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY (org_id, key)) WITHOUT ROWID;";

constexpr const char* kUpsertFileCursor =
    "INSERT INTO file_cursors (org_id, source, file_path, mtime_ms, byte_offset, content_hash_head) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(org_id, source, file_path) DO UPDATE SET "
    "mtime_ms = excluded.mtime_ms, byte_offset = excluded.byte_offset, "
    "content_hash_head = excluded.content_hash_head";
constexpr const char* kUpsertComposerCursor =
    "INSERT INTO composer_cursors (org_id, source, composer_id, bubble_count, max_created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(org_id, source, composer_id) DO UPDATE SET "
    "bubble_count = excluded.bubble_count, max_created_at = excluded.max_created_at";

constexpr const char* kSelectFileCursor =
    "SELECT mtime_ms, byte_offset, content_hash_head FROM file_cursors "
    "WHERE org_id = ?1 AND source = ?2 AND file_path = ?3";
constexpr const char* kSelectComposerCursor =
    "SELECT bubble_count, max_created_at FROM composer_cursors "
    "WHERE org_id = ?1 AND source = ?2 AND composer_id = ?3";
constexpr const char* kUpsertFactCursor =
    "INSERT INTO fact_cursors (org_id, source, category, fact_identity, content_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(org_id, source, category, fact_identity) DO UPDATE SET content_hash = excluded.content_hash";
constexpr const char* kSelectFactHash =
    "SELECT content_hash FROM fact_cursors "
    "WHERE org_id = ?1 AND source = ?2 AND category = ?3 AND fact_identity = ?4";
// The stored fact cursors of one category whose identities begin with a given prefix
// (the source and session parts): one range of the primary key.
constexpr const char* kSelectFactRange =
    "SELECT fact_identity, content_hash FROM fact_cursors "
    "WHERE org_id = ?1 AND source = ?2 AND category = ?3 AND fact_identity >= ?4 AND fact_identity < ?5";
constexpr const char* kSelectMeta = "SELECT value FROM cursor_meta WHERE org_id = ?1 AND key = ?2";
constexpr std::string_view kUpsertMeta =
    "INSERT INTO cursor_meta (org_id, key, value) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(org_id, key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDeleteMeta = "DELETE FROM cursor_meta WHERE org_id = ?1 AND key = ?2";
constexpr std::string_view kDeleteFileCursors = "DELETE FROM file_cursors WHERE org_id = ?1";
constexpr std::string_view kDeleteComposerCursors = "DELETE FROM composer_cursors WHERE org_id = ?1";

constexpr std::string_view count_statement(CountedTable table) {
  switch (table) {
    case CountedTable::FactCursors:
      return "SELECT COUNT(*) FROM fact_cursors WHERE org_id = ?1";
    case CountedTable::FileCursors:
      return "SELECT COUNT(*) FROM file_cursors WHERE org_id = ?1";
    case CountedTable::ComposerCursors:
      return "SELECT COUNT(*) FROM composer_cursors WHERE org_id = ?1";
  }
  return "SELECT COUNT(*) FROM fact_cursors WHERE org_id = ?1";
}

// Whether the organisation has a row in the table: what the legacy repair asks, answered
// by one index probe instead of a count over every fact cursor on each cycle.
constexpr std::string_view exists_statement(CountedTable table) {
  switch (table) {
    case CountedTable::FactCursors:
      return "SELECT EXISTS (SELECT 1 FROM fact_cursors WHERE org_id = ?1)";
    case CountedTable::FileCursors:
      return "SELECT EXISTS (SELECT 1 FROM file_cursors WHERE org_id = ?1)";
    case CountedTable::ComposerCursors:
      return "SELECT EXISTS (SELECT 1 FROM composer_cursors WHERE org_id = ?1)";
  }
  return "SELECT EXISTS (SELECT 1 FROM fact_cursors WHERE org_id = ?1)";
}

// --- Small conversions ---

CursorStoreError wrap(SqliteError error) { return CursorStoreError::sqlite(std::move(error)); }

template <typename T>
Result<T> lift(sqlite::Result<T> result) {
  if (!result) return wrap(std::move(result).error());
  return std::move(result).value();
}

Status lift_status(sqlite::Status status) {
  if (!status) return wrap(std::move(status).error());
  return Unit{};
}

// An optional leading sign, one or more ASCII digits, a value that fits int64.
std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' itself but not a '+'.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// --- Fact identities ---

// Decimal text with a leading '-' when negative: the JSON integer form.
void append_decimal(std::string& out, std::int64_t value) {
  collector_contracts::json::write_int(out, value);
}

// The decimal text of a number, without a buffer on the heap.
struct NumberText {
  explicit NumberText(std::int64_t value) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    size = static_cast<std::size_t>(end - buffer);
  }
  [[nodiscard]] std::string_view view() const { return {buffer, size}; }
  char buffer[24];
  std::size_t size = 0;
};

// Writes identity parts straight into one buffer; a part may be given in pieces
// so that "turn:" + 4 needs no text of its own.
class IdentityWriter {
 public:
  explicit IdentityWriter(std::string& out) : out_(out) {}

  void part(std::string_view text) { pieces({&text, 1}); }

  void part(std::int64_t number) { part(NumberText(number).view()); }

  void pieces(std::span<const std::string_view> pieces) {
    if (!first_) out_.push_back('|');
    first_ = false;
    std::size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    append_decimal(out_, static_cast<std::int64_t>(size));
    out_.push_back(':');
    for (const auto piece : pieces) out_.append(piece);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// "turn:" + index, the fallback of a missing source id.
void part_or_turn(IdentityWriter& w, const std::optional<std::string>& id, std::int64_t turn) {
  if (id) {
    w.part(*id);
    return;
  }
  const NumberText number(turn);
  const std::string_view pieces[] = {"turn:", number.view()};
  w.pieces(pieces);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentMessageFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  part_or_turn(w, f.vendor_message_id, f.turn_index);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentToolEventFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  if (f.tool_use_id) {
    w.part(*f.tool_use_id);
    return;
  }
  const NumberText block(f.source_block_index);
  const std::string_view pieces[] = {
      "block:", f.vendor_message_id ? std::string_view(*f.vendor_message_id) : "", ":", block.view()};
  w.pieces(pieces);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentFileEventFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  w.part(f.vendor_message_id ? std::string_view(*f.vendor_message_id) : std::string_view());
  w.part(f.normalized_repo_path);
  // The operation's JSON string without its quotation marks: its enum text.
  w.part(enums::text(f.operation));
  w.part(f.source_block_index);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentCapabilitySnapshotFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  part_or_turn(w, f.source_snapshot_id, f.stable_turn_index);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentPullRequestLinkFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  part_or_turn(w, f.source_event_id, f.stable_turn_index);
  w.part(f.url);
}

}  // namespace

// --- CursorStoreError ---

CursorStoreError CursorStoreError::sqlite(SqliteError error) {
  CursorStoreError e;
  e.kind_ = Kind::Sqlite;
  e.sqlite_ = std::move(error);
  return e;
}

CursorStoreError CursorStoreError::serialize(std::string message) {
  CursorStoreError e;
  e.kind_ = Kind::Serialize;
  e.message_ = std::move(message);
  return e;
}

CursorStoreError CursorStoreError::corrupt_meta(std::string_view key, std::string value) {
  CursorStoreError e;
  e.kind_ = Kind::CorruptMeta;
  e.key_ = key;
  e.value_ = std::move(value);
  return e;
}

std::string CursorStoreError::text() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "cursor store sqlite error";
    case Kind::Serialize:
      return "cursor store serialization error";
    case Kind::CorruptMeta:
      return "cursor store meta `" + std::string(key_) + "` holds unparseable value `" + value_ + "`";
  }
  return {};
}

std::optional<std::string> CursorStoreError::source_text() const {
  switch (kind_) {
    case Kind::Sqlite:
      return sqlite_.text();
    case Kind::Serialize:
      return message_;
    case Kind::CorruptMeta:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string CursorStoreError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::Sqlite:
      out = "Sqlite(SqliteError { code: " + std::to_string(sqlite_.code) + ", message: ";
      append_escaped_debug(out, sqlite_.message);
      out += " })";
      break;
    case Kind::Serialize:
      out = "Serialize(";
      append_escaped_debug(out, message_);
      out += ")";
      break;
    case Kind::CorruptMeta:
      out = "CorruptMeta { key: ";
      append_escaped_debug(out, key_);
      out += ", value: ";
      append_escaped_debug(out, value_);
      out += " }";
      break;
  }
  return out;
}

collector_contracts::error::Error CursorStoreError::to_error() const {
  auto cause = source_text();
  if (!cause) return collector_contracts::error::Error(text());
  return collector_contracts::error::Error(std::move(*cause)).context(text());
}

// --- Free functions ---

void append_escaped_debug(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string fact_identity(std::span<const std::string_view> parts) {
  std::string out;
  IdentityWriter w(out);
  for (const auto part : parts) w.part(part);
  return out;
}

sqlite::Result<sqlite::Connection> open_connection(const std::filesystem::path& path) {
  return sqlite::Connection::open_read_write(path);
}

// --- CursorStore ---

Result<CursorStore> CursorStore::init(sqlite::Connection conn, std::string org_id) {
  auto status = conn.exec(kSchema);
  if (!status) {
    conn.close();
    return wrap(std::move(status).error());
  }
  return CursorStore(std::move(conn), std::move(org_id));
}

Result<std::optional<FileCursor>> CursorStore::get(AgentSource source, std::string_view file_path) {
  auto stmt = conn_.cached(kSelectFileCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all_views(org_id_, enums::text(source), file_path); !s)
    return wrap(std::move(s).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return std::optional<FileCursor>();
  auto mtime = stmt->column_double(0);
  if (!mtime) return wrap(std::move(mtime).error());
  auto offset = stmt->column_uint64(1);
  if (!offset) return wrap(std::move(offset).error());
  auto head = stmt->column_text(2);
  if (!head) return wrap(std::move(head).error());
  return std::optional<FileCursor>(FileCursor{std::string(file_path), *mtime, *offset, std::move(*head)});
}

Result<std::optional<ComposerCursor>> CursorStore::get_composer(AgentSource source,
                                                                std::string_view composer_id) {
  auto stmt = conn_.cached(kSelectComposerCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all_views(org_id_, enums::text(source), composer_id); !s)
    return wrap(std::move(s).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return std::optional<ComposerCursor>();
  auto count = stmt->column_int64(0);
  if (!count) return wrap(std::move(count).error());
  auto newest = stmt->column_int64(1);
  if (!newest) return wrap(std::move(newest).error());
  return std::optional<ComposerCursor>(ComposerCursor{std::string(composer_id), *count, *newest});
}

Result<bool> CursorStore::stored_fact_hash(AgentSource source, std::string_view category,
                                           std::string_view identity, std::string_view content_hash) {
  auto stmt = conn_.cached(kSelectFactHash);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all_views(org_id_, enums::text(source), category, identity); !s) {
    return wrap(std::move(s).error());
  }
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return false;
  auto stored = stmt->column_text_view(0);
  if (!stored) return wrap(std::move(stored).error());
  return *stored == content_hash;
}

namespace {

// One category: its identities, hashes and JSON lengths appended in list order.
// `json` is a scratch buffer reused across facts.
template <typename Fact>
void prepare_category(std::string_view source_text, std::string_view category, const std::vector<Fact>& in,
                      PreparedFacts& out, std::string& json) {
  for (const auto& fact : in) {
    FactCursor cursor{category, {}, {}};
    write_identity(cursor.fact_identity, source_text, fact);
    json.clear();
    facts::write_json(json, fact);
    cursor.content_hash.resize(hash::kSha256TextSize);
    hash::write_sha256_text(hash::content_hash(json), std::span<char, hash::kSha256TextSize>(
                                                          cursor.content_hash.data(), hash::kSha256TextSize));
    out.cursors.push_back(std::move(cursor));
    out.json_bytes.push_back(json.size());
  }
}

// Moves the facts of one category that `keep` marks (from `next` on) into `kept`,
// their cursors into `cursors`.
template <typename Fact>
void take_category(std::vector<Fact>& in, std::vector<Fact>& kept, PreparedFacts& prepared,
                   const std::vector<bool>& keep, std::size_t& next, std::vector<FactCursor>& cursors) {
  kept.reserve(in.size());
  for (auto& fact : in) {
    const std::size_t i = next++;
    if (!keep[i]) continue;
    kept.push_back(std::move(fact));
    cursors.push_back(std::move(prepared.cursors[i]));
  }
}

// The JSON length of one list: "[" a "," b "]".
std::size_t list_bytes(std::span<const std::size_t> json_bytes, const std::vector<bool>& keep,
                       std::size_t from) {
  std::size_t bytes = 2;
  bool first = true;
  for (std::size_t i = 0; i < json_bytes.size(); ++i) {
    if (!keep[from + i]) continue;
    bytes += json_bytes[i] + (first ? 0 : 1);
    first = false;
  }
  return bytes;
}

// The key texts of the compact SessionFacts object: {"messages":,"tool_events":, ... }
constexpr std::size_t kFactsObjectBytes = 89;

}  // namespace

PreparedFacts prepare_facts(AgentSource source, SessionFacts facts) {
  PreparedFacts out;
  const std::size_t count = facts.messages.size() + facts.tool_events.size() + facts.file_events.size() +
                            facts.capability_snapshots.size() + facts.pull_request_links.size();
  out.cursors.reserve(count);
  out.json_bytes.reserve(count);
  std::string json;
  json.reserve(128);
  const std::string_view source_text = enums::text(source);
  prepare_category(source_text, kMessages, facts.messages, out, json);
  prepare_category(source_text, kToolEvents, facts.tool_events, out, json);
  prepare_category(source_text, kFileEvents, facts.file_events, out, json);
  prepare_category(source_text, kCapabilitySnapshots, facts.capability_snapshots, out, json);
  prepare_category(source_text, kPullRequestLinks, facts.pull_request_links, out, json);
  out.facts = std::move(facts);
  return out;
}

Result<UnsentFacts> CursorStore::filter_unsent_facts(AgentSource source, SessionFacts facts) {
  return filter_prepared(source, prepare_facts(source, std::move(facts)));
}

Result<UnsentFacts> CursorStore::filter_prepared(AgentSource source, PreparedFacts prepared) {
  auto plan = plan_filter(source, prepared);
  if (!plan) return std::move(plan).error();
  return take_unsent(std::move(prepared), *plan);
}

namespace {

// The length of the first two parts of an identity with their separators ("6:claude|2:s1|"),
// or none when it has fewer than three parts.
std::optional<std::size_t> session_prefix_length(std::string_view identity) {
  std::size_t at = 0;
  for (int part = 0; part < 2; ++part) {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(identity.data() + at, identity.data() + identity.size(), length);
    if (ec != std::errc() || end == identity.data() + identity.size() || *end != ':') return std::nullopt;
    at = static_cast<std::size_t>(end - identity.data()) + 1;
    if (identity.size() - at < length + 1 || identity[at + length] != '|') return std::nullopt;
    at += length + 1;
  }
  return at;
}

}  // namespace

namespace {

// "{category}\n{session prefix}", or none for an identity without one.
std::optional<std::string> session_key(std::string_view category, std::string_view identity) {
  const auto prefix = session_prefix_length(identity);
  if (!prefix) return std::nullopt;
  std::string key(category);
  key.push_back('\n');
  key.append(identity.substr(0, *prefix));
  return key;
}

}  // namespace

void PendingFactCursors::add(std::span<const FactCursor> cursors) {
  for (const auto& cursor : cursors) {
    const Key key{cursor.category, cursor.fact_identity};
    const auto [entry, added] = by_key_.try_emplace(key, &cursor.content_hash);
    if (!added) {
      // The entry's key views the earlier list's text, which may leave first: it takes
      // this list's view with its hash.
      auto node = by_key_.extract(entry);
      node.key() = key;
      node.mapped() = &cursor.content_hash;
      by_key_.insert(std::move(node));
    }
    if (auto key = session_key(cursor.category, cursor.fact_identity)) ++sessions_[std::move(*key)];
  }
}

void PendingFactCursors::remove(std::span<const FactCursor> cursors) {
  for (const auto& cursor : cursors) {
    const auto found = by_key_.find(Key{cursor.category, cursor.fact_identity});
    if (found != by_key_.end() && found->second == &cursor.content_hash) by_key_.erase(found);
    if (auto key = session_key(cursor.category, cursor.fact_identity)) {
      const auto session = sessions_.find(*key);
      if (session != sessions_.end() && --session->second == 0) sessions_.erase(session);
    }
  }
}

bool PendingFactCursors::holds_session(std::string_view category, std::string_view prefix) const {
  if (sessions_.empty()) return false;
  std::string key(category);
  key.push_back('\n');
  key.append(prefix);
  return sessions_.contains(key);
}

std::size_t fact_key_hash(std::string_view category, std::string_view identity) noexcept {
  const std::size_t h = std::hash<std::string_view>{}(identity);
  return h ^ (std::hash<std::string_view>{}(category) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t PendingFactCursors::KeyHash::operator()(const Key& key) const noexcept {
  return fact_key_hash(key.category, key.identity);
}

const std::string* PendingFactCursors::hash(std::string_view category, std::string_view identity) const {
  if (by_key_.empty()) return nullptr;
  const auto found = by_key_.find(Key{category, identity});
  return found == by_key_.end() ? nullptr : found->second;
}

Result<FilterPlan> CursorStore::plan_filter(AgentSource source, const PreparedFacts& prepared,
                                            const PendingFactCursors& pending) {
  FilterPlan plan;
  plan.keep.reserve(prepared.cursors.size());
  // Most of a unit's facts share one session: its stored cursors are read as one key
  // range per category instead of one lookup per fact. The comparison is the same.
  struct Range {
    std::string_view category;
    std::string prefix;
    std::unordered_map<std::string, std::string> stored;  // identity -> content hash
    bool pending = false;                                 // some pending cursor is of this session
  };
  std::vector<Range> ranges;
  const auto range_of = [&](std::string_view category, std::string_view prefix) -> Result<const Range*> {
    for (const auto& range : ranges) {
      if (range.category == category && range.prefix == prefix) return &range;
    }
    Range range{category, std::string(prefix), {}, pending.holds_session(category, prefix)};
    std::string upper(prefix);
    upper.back() = static_cast<char>(upper.back() + 1);  // '|' + 1: just past every identity with the prefix
    auto stmt = conn_.cached(kSelectFactRange);
    if (!stmt) return wrap(std::move(stmt).error());
    if (auto s = stmt->bind_all_views(org_id_, enums::text(source), category, std::string_view(range.prefix),
                                      std::string_view(upper));
        !s)
      return wrap(std::move(s).error());
    while (true) {
      auto row = stmt->step();
      if (!row) return wrap(std::move(row).error());
      if (!*row) break;
      auto identity = stmt->column_text(0);
      if (!identity) return wrap(std::move(identity).error());
      auto hash = stmt->column_text(1);
      if (!hash) return wrap(std::move(hash).error());
      range.stored.insert_or_assign(std::move(*identity), std::move(*hash));
    }
    ranges.push_back(std::move(range));
    return &ranges.back();
  };
  for (const auto& cursor : prepared.cursors) {
    // A cursor about to be written decides before the store does.
    const auto prefix = session_prefix_length(cursor.fact_identity);
    if (!prefix) {
      if (const std::string* written = pending.hash(cursor.category, cursor.fact_identity)) {
        plan.keep.push_back(*written != cursor.content_hash);
        continue;
      }
      auto stored = stored_fact_hash(source, cursor.category, cursor.fact_identity, cursor.content_hash);
      if (!stored) return std::move(stored).error();
      plan.keep.push_back(!*stored);
      continue;
    }
    auto range = range_of(cursor.category, std::string_view(cursor.fact_identity).substr(0, *prefix));
    if (!range) return std::move(range).error();
    if ((*range)->pending) {
      if (const std::string* written = pending.hash(cursor.category, cursor.fact_identity)) {
        plan.keep.push_back(*written != cursor.content_hash);
        continue;
      }
    }
    const auto& stored = (*range)->stored;
    const auto found = stored.empty() ? stored.end() : stored.find(cursor.fact_identity);
    plan.keep.push_back(found == stored.end() || found->second != cursor.content_hash);
  }
  const auto& f = prepared.facts;
  const std::size_t counts[] = {f.messages.size(), f.tool_events.size(), f.file_events.size(),
                                f.capability_snapshots.size(), f.pull_request_links.size()};
  plan.json_bytes = kFactsObjectBytes;
  std::size_t from = 0;
  for (const std::size_t count : counts) {
    plan.json_bytes += list_bytes(std::span(prepared.json_bytes).subspan(from, count), plan.keep, from);
    from += count;
  }
  return plan;
}

UnsentFacts take_unsent(PreparedFacts prepared, const FilterPlan& plan) {
  UnsentFacts out;
  out.json_bytes = plan.json_bytes;
  if (std::find(plan.keep.begin(), plan.keep.end(), false) == plan.keep.end()) {
    // Everything kept, as in a first cycle: the lists move whole, not fact by fact into
    // new ones.
    out.facts = std::move(prepared.facts);
    out.fact_cursors = std::move(prepared.cursors);
    return out;
  }
  std::size_t next = 0;
  auto& in = prepared.facts;
  auto& kept = out.facts;
  auto& cursors = out.fact_cursors;
  take_category(in.messages, kept.messages, prepared, plan.keep, next, cursors);
  take_category(in.tool_events, kept.tool_events, prepared, plan.keep, next, cursors);
  take_category(in.file_events, kept.file_events, prepared, plan.keep, next, cursors);
  take_category(in.capability_snapshots, kept.capability_snapshots, prepared, plan.keep, next, cursors);
  take_category(in.pull_request_links, kept.pull_request_links, prepared, plan.keep, next, cursors);
  return out;
}

Status CursorStore::put_file(AgentSource source, const FileCursor& cursor) {
  auto stmt = conn_.cached(kUpsertFileCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  auto s = stmt->bind_all_views(
      std::string_view(org_id_), enums::text(source), std::string_view(cursor.file_path), cursor.mtime_ms,
      static_cast<std::int64_t>(cursor.byte_offset), std::string_view(cursor.content_hash_head));
  if (s) s = stmt->run();
  return lift_status(std::move(s));
}

Status CursorStore::put_composer(AgentSource source, const ComposerCursor& cursor) {
  auto stmt = conn_.cached(kUpsertComposerCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  auto s =
      stmt->bind_all_views(std::string_view(org_id_), enums::text(source),
                           std::string_view(cursor.composer_id), cursor.bubble_count, cursor.max_created_at);
  if (s) s = stmt->run();
  return lift_status(std::move(s));
}

Status CursorStore::advance_facts(AgentSource source, std::span<const FactCursor> cursors) {
  // One commit for the whole list: a commit per row made this the slowest step of a
  // first cycle. A failure rolls the list back, so its facts are sent again.
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return wrap(std::move(tx).error());
  if (auto s = upsert_facts(source, cursors); !s) return s;
  if (auto s = tx->commit(); !s) return wrap(std::move(s).error());
  return Unit{};
}

Status CursorStore::upsert_facts(AgentSource source, std::span<const FactCursor> cursors) {
  auto stmt = conn_.cached(kUpsertFactCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  const std::string_view source_text = enums::text(source);
  for (const auto& cursor : cursors) {
    auto s = stmt->bind_all_views(org_id_, source_text, cursor.category, cursor.fact_identity,
                                  cursor.content_hash);
    if (s) s = stmt->run();
    if (!s) return wrap(std::move(s).error());
    stmt->reset();
  }
  return Unit{};
}

Result<std::optional<std::string>> CursorStore::meta_get(std::string_view key) {
  auto stmt = conn_.cached(kSelectMeta);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all_views(org_id_, key); !s) return wrap(std::move(s).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto value = stmt->column_text(0);
  if (!value) return wrap(std::move(value).error());
  return std::optional<std::string>(std::move(*value));
}

Status CursorStore::meta_upsert(std::string_view key, std::string_view value) {
  auto stmt = conn_.prepare(kUpsertMeta);
  if (!stmt) return wrap(std::move(stmt).error());
  auto s = stmt->bind_all(org_id_, key, value);
  if (s) s = stmt->run();
  return lift_status(std::move(s));
}

Status CursorStore::meta_delete(std::string_view key) {
  auto stmt = conn_.prepare(kDeleteMeta);
  if (!stmt) return wrap(std::move(stmt).error());
  auto s = stmt->bind_all(org_id_, key);
  if (s) s = stmt->run();
  return lift_status(std::move(s));
}

Result<bool> CursorStore::meta_flag(std::string_view key) {
  auto value = meta_get(key);
  if (!value) return std::move(value).error();
  return value->has_value() && **value == "1";
}

Status CursorStore::mark_complete_sync(std::int64_t now_ms) {
  std::string text;
  append_decimal(text, now_ms);
  return meta_upsert(kLastCompleteSyncAtMs, text);
}

Result<std::optional<std::int64_t>> CursorStore::last_complete_sync_at_ms() {
  auto value = meta_get(kLastCompleteSyncAtMs);
  if (!value) return std::move(value).error();
  if (!value->has_value()) return std::optional<std::int64_t>();
  const auto parsed = parse_i64_text(**value);
  if (!parsed) return CursorStoreError::corrupt_meta(kLastCompleteSyncAtMs, std::move(**value));
  return std::optional<std::int64_t>(*parsed);
}

Result<std::optional<std::uint64_t>> CursorStore::last_batch_id_counter() {
  auto value = meta_get(kLastBatchIdCounter);
  if (!value) return std::move(value).error();
  if (!value->has_value()) return std::optional<std::uint64_t>();
  const std::string& text = **value;
  std::uint64_t counter = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::optional<std::uint64_t>();
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), counter);
  if (ec != std::errc() || end != text.data() + text.size()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(counter);
}

Status CursorStore::record_batch_id_counter(std::uint64_t counter) {
  return meta_upsert(kLastBatchIdCounter, std::to_string(counter));
}

Result<bool> CursorStore::needs_replay_backfill() { return meta_flag(kReplayBackfillNeeded); }

Status CursorStore::mark_replay_backfill_complete() {
  if (auto s = meta_upsert(kLegacyCursorRepairDone, "1"); !s) return s;
  return meta_delete(kReplayBackfillNeeded);
}

Result<std::int64_t> CursorStore::count_rows(CountedTable table) {
  return single_int(count_statement(table));
}

Result<bool> CursorStore::has_rows(CountedTable table) {
  auto value = single_int(exists_statement(table));
  if (!value) return std::move(value).error();
  return *value != 0;
}

Status CursorStore::truncate_log() {
  auto stmt = conn_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return wrap(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  // Its first column is 1 when another connection's reader or writer kept the log.
  if (!*row) return wrap(SqliteError{SQLITE_MISUSE, "checkpoint returned no row"});
  auto busy = stmt->column_int64(0);
  if (!busy) return wrap(std::move(busy).error());
  if (*busy != 0) return wrap(SqliteError{SQLITE_BUSY, "the log is in use by another connection"});
  return Unit{};
}

Result<std::int64_t> CursorStore::single_int(std::string_view sql) {
  auto stmt = conn_.prepare(sql);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all(org_id_); !s) return wrap(std::move(s).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return wrap(SqliteError{SQLITE_MISUSE, "row query returned no row"});
  return lift(stmt->column_int64(0));
}

Result<bool> CursorStore::repair_legacy_cursors_without_fact_state() {
  auto done = meta_flag(kLegacyCursorRepairDone);
  if (!done) return std::move(done).error();
  if (*done) return false;
  auto pending = meta_flag(kReplayBackfillNeeded);
  if (!pending) return std::move(pending).error();
  if (*pending) return false;

  auto fact_rows = has_rows(CountedTable::FactCursors);
  if (!fact_rows) return std::move(fact_rows).error();
  if (*fact_rows) return false;
  auto file_rows = has_rows(CountedTable::FileCursors);
  if (!file_rows) return std::move(file_rows).error();
  auto composer_rows = has_rows(CountedTable::ComposerCursors);
  if (!composer_rows) return std::move(composer_rows).error();
  if (!*file_rows && !*composer_rows) return false;

  // Clearing the unit cursors and requesting the replay commit together: cleared
  // cursors without the flag would lose the replay's longer lookback.
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return wrap(std::move(tx).error());
  for (const auto sql : {kDeleteFileCursors, kDeleteComposerCursors}) {
    auto stmt = conn_.prepare(sql);
    if (!stmt) return wrap(std::move(stmt).error());
    auto s = stmt->bind_all(org_id_);
    if (s) s = stmt->run();
    if (!s) return wrap(std::move(s).error());
  }
  if (auto s = meta_upsert(kReplayBackfillNeeded, "1"); !s) return std::move(s).error();
  if (auto s = tx->commit(); !s) return wrap(std::move(s).error());
  return true;
}

}  // namespace collector_sync::cursor
