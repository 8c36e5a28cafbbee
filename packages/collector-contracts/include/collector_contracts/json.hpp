// JSON values of transcript records: an owned tree, a fast line parser, the lenient
// accessors every emitter reads records with, and the compact writer primitives.
// A tree's strings and containers come from a memory resource: the heap by default, or
// an arena that a caller frees with all the records of a file at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace collector_contracts::json {

class Value;
// An integer written beyond both 64-bit ranges: a number, but no value any reader takes.
struct BigInteger {
  // The nearest double, infinite beyond the double range: only for writing the value
  // back as the common Rust JSON writer does, which holds such an integer as a double.
  double nearest = 0;

  bool operator==(const BigInteger&) const = default;
};
// A tree's parts live in one memory resource. Moving a part keeps its resource; a copy
// is made on the heap (the default resource), so it may outlive the tree's arena.
using String = std::pmr::string;
using Array = std::pmr::vector<Value>;
using Member = std::pair<String, Value>;
using Object = std::pmr::vector<Member>;  // members in document order; duplicates kept

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object, BigInteger };

  Value() = default;
  Value(std::nullptr_t) {}                                     // NOLINT
  Value(bool b) : data_(b) {}                                  // NOLINT
  Value(std::int64_t i) : data_(i) {}                          // NOLINT
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}        // NOLINT
  Value(std::uint64_t u) : data_(u) {}                         // NOLINT
  Value(double d) : data_(d) {}                                // NOLINT
  Value(String s) : data_(std::move(s)) {}                     // NOLINT
  Value(const std::string& s) : Value(std::string_view(s)) {}  // NOLINT
  Value(std::string_view s) : data_(String(s)) {}              // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}         // NOLINT
  Value(Array a) : data_(std::move(a)) {}                      // NOLINT
  Value(Object o) : data_(std::move(o)) {}                     // NOLINT
  Value(BigInteger b) : data_(b) {}                            // NOLINT

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }

  // Raw typed views; nullptr when the value is of another kind.
  [[nodiscard]] const bool* if_bool() const { return std::get_if<bool>(&data_); }
  // An integer that fits int64 (a non-negative integer above that range is UInt).
  [[nodiscard]] const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&data_); }
  [[nodiscard]] const std::uint64_t* if_uint() const { return std::get_if<std::uint64_t>(&data_); }
  // A number written with a fraction or exponent.
  [[nodiscard]] const double* if_double() const { return std::get_if<double>(&data_); }
  // An integer beyond both 64-bit ranges.
  [[nodiscard]] const BigInteger* if_big_integer() const { return std::get_if<BigInteger>(&data_); }
  [[nodiscard]] const String* if_string() const { return std::get_if<String>(&data_); }
  [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&data_); }
  [[nodiscard]] Array* if_array() { return std::get_if<Array>(&data_); }
  [[nodiscard]] Object* if_object() { return std::get_if<Object>(&data_); }

  // Member lookup in an object: the last copy of a duplicated key wins. nullptr
  // when this is not an object or the key is missing.
  [[nodiscard]] const Value* find(std::string_view key) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, String, Array, Object, BigInteger>
      data_;
};

// Lenient accessors. Each takes a possibly-null pointer so lookups chain:
// text(get(get(&record, "message"), "id")).
[[nodiscard]] inline const Value* get(const Value* v, std::string_view key) {
  return v == nullptr ? nullptr : v->find(key);
}
[[nodiscard]] inline const Value* get(const Value& v, std::string_view key) { return v.find(key); }
[[nodiscard]] inline std::optional<std::string_view> text(const Value* v) {
  if (v == nullptr) return std::nullopt;
  const auto* s = v->if_string();
  if (s == nullptr) return std::nullopt;
  return std::string_view(*s);
}
[[nodiscard]] inline std::optional<bool> flag(const Value* v) {
  if (v == nullptr) return std::nullopt;
  const auto* b = v->if_bool();
  if (b == nullptr) return std::nullopt;
  return *b;
}
[[nodiscard]] inline std::optional<std::int64_t> integer(const Value* v) {
  if (v == nullptr) return std::nullopt;
  const auto* i = v->if_int();
  if (i == nullptr) return std::nullopt;
  return *i;
}
[[nodiscard]] inline const Object* object(const Value* v) { return v == nullptr ? nullptr : v->if_object(); }
[[nodiscard]] inline const Array* array(const Value* v) { return v == nullptr ? nullptr : v->if_array(); }

// What a reader of large records never reads: of an object root's member `key`, when
// it is an object, only the members named in `kept` (every copy, in order).
struct Pruning {
  std::string_view key;
  std::span<const std::string_view> kept;
};

// Parses one JSON text (a transcript line, a stored bubble) into a Value. Not
// thread-safe: each thread keeps its own parser, which reuses its buffers.
class Parser {
 public:
  // max_depth: the deepest nesting accepted; deeper documents are not read.
  explicit Parser(std::size_t max_depth = 1024);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  // nullopt when the text is not one JSON value (or nests too deep). Integers
  // beyond 64 bits, of any length, do not make the text unreadable: they become
  // BigInteger values. The tree's strings and containers come from `resource`, which
  // must outlive it.
  [[nodiscard]] std::optional<Value> parse(
      std::string_view text, std::pmr::memory_resource* resource = std::pmr::get_default_resource());
  // Reads the text exactly as `parse` does (the same texts are refused), but an object
  // root keeps only the members named in `keys`, every copy in order: for a reader that
  // needs a few members of large records and never the rest.
  [[nodiscard]] std::optional<Value> parse_picked(
      std::string_view text, std::span<const std::string_view> keys,
      std::pmr::memory_resource* resource = std::pmr::get_default_resource());
  // Reads the text exactly as `parse` does (the same texts are refused), but leaves out
  // of the tree what `pruning` says is never read.
  [[nodiscard]] std::optional<Value> parse_pruned(
      std::string_view text, const Pruning& pruning,
      std::pmr::memory_resource* resource = std::pmr::get_default_resource());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compact writer primitives: they append to one growing byte buffer.
void write_string(std::string& out, std::string_view s);
void write_int(std::string& out, std::int64_t value);
inline void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void write_null(std::string& out) { out += "null"; }
inline void write_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    write_string(out, *s);
  } else {
    write_null(out);
  }
}
inline void write_opt_int(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    write_int(out, *value);
  } else {
    write_null(out);
  }
}

// A finite double in the shortest decimal form that reads back to the same value, laid
// out as the common Rust JSON writer does: plain digits while the number has at most 16
// integer digits and is not below 1e-5 ("100.0", "0.00001"), else with an exponent
// ("1e16", "1.5e-7"). A value that is not finite, which no parsed record holds, is
// written as null.
void write_double(std::string& out, double value);

// A value in canonical compact form, for hashing: object members in ascending byte order
// of their keys (of a duplicated key only the last copy, as the readers see it), strings
// escaped as write_string does, integers of 64 bits in decimal, other numbers through
// write_double (an integer beyond 64 bits as its nearest double).
// Equal values in any member order give the same bytes.
void write_canonical(std::string& out, const Value& value);

}  // namespace collector_contracts::json
