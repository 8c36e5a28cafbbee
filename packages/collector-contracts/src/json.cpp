#include "collector_contracts/json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace collector_contracts::json {

const Value* Value::find(std::string_view key) const {
  const auto* members = if_object();
  if (members == nullptr) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// Numbers of an ordinary parse: none is a stand-in, and the check compiles away.
struct NoStandIns {
  static constexpr bool kCounts = false;
  static bool next_is_stand_in() { return false; }
  static Value take() { return Value(); }
};

// An integer beyond 64 bits that the fallback parse read as a stand-in: its place
// among all numbers of the text (document order) and the value it stands for.
struct StandIn {
  std::size_t ordinal = 0;
  BigInteger value;
};

// Numbers of the fallback parse: counts them in document order, as the scan did (and
// as simdjson visits them), and gives back the integer each stand-in replaced.
class StandIns {
 public:
  static constexpr bool kCounts = true;
  explicit StandIns(const std::vector<StandIn>& stand_ins) : stand_ins_(stand_ins) {}
  bool next_is_stand_in() {
    const std::size_t ordinal = numbers_++;
    return next_ < stand_ins_.size() && stand_ins_[next_].ordinal == ordinal;
  }
  Value take() { return Value(stand_ins_[next_++].value); }

 private:
  const std::vector<StandIn>& stand_ins_;
  std::size_t numbers_ = 0;
  std::size_t next_ = 0;
};

// Builds the owned tree.
template <typename Numbers>
Value convert(simdjson::dom::element element, Numbers& numbers, std::pmr::memory_resource* resource) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      const simdjson::dom::array source = element.get_array().value_unsafe();
      Array items(resource);
      items.reserve(source.size());
      for (simdjson::dom::element item : source) items.push_back(convert(item, numbers, resource));
      return Value(std::move(items));
    }
    case element_type::OBJECT: {
      const simdjson::dom::object source = element.get_object().value_unsafe();
      Object members(resource);
      members.reserve(source.size());
      // The key is made in the object's resource (uses-allocator construction).
      for (simdjson::dom::key_value_pair member : source) {
        members.emplace_back(member.key, convert(member.value, numbers, resource));
      }
      return Value(std::move(members));
    }
    case element_type::INT64:
      if (numbers.next_is_stand_in()) return numbers.take();
      return Value(element.get_int64().value_unsafe());
    case element_type::UINT64:
      if (numbers.next_is_stand_in()) return numbers.take();
      return Value(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      if (numbers.next_is_stand_in()) return numbers.take();
      return Value(element.get_double().value_unsafe());
    case element_type::STRING:
      return Value(String(element.get_string().value_unsafe(), resource));
    case element_type::BOOL:
      return Value(element.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return Value();
  }
  return Value();
}

// Walks a subtree that is not converted, counting its numbers so that the places of
// the stand-ins after it stay right.
template <typename Numbers>
void skip(simdjson::dom::element element, Numbers& numbers) {
  if constexpr (Numbers::kCounts) {
    using simdjson::dom::element_type;
    switch (element.type()) {
      case element_type::ARRAY: {
        const simdjson::dom::array items = element.get_array().value_unsafe();
        for (simdjson::dom::element item : items) skip(item, numbers);
        return;
      }
      case element_type::OBJECT: {
        const simdjson::dom::object members = element.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair member : members) skip(member.value, numbers);
        return;
      }
      case element_type::INT64:
      case element_type::UINT64:
      case element_type::DOUBLE:
        if (numbers.next_is_stand_in()) numbers.take();
        return;
      default:
        return;
    }
  }
}

// True when the integer token (optional '-', then digits) lies outside both int64
// and uint64.
bool integer_beyond_64_bits(std::string_view token) {
  const bool negative = !token.empty() && token.front() == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  if (negative) {
    std::int64_t parsed = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
    return ec == std::errc::result_out_of_range || ptr != token.data() + token.size();
  }
  std::uint64_t parsed = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  return ec == std::errc::result_out_of_range || ptr != digits.data() + digits.size();
}

// The double nearest to an integer token, infinite beyond the double range.
double nearest_double(std::string_view token) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return token.front() == '-' ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
  }
  return value;
}

// simdjson refuses a whole document holding an integer beyond 64 bits. Each such
// integer is replaced by the stand-in "0" and noted in `stand_ins`, with no detour
// through a double (which has its own, smaller, range). Returns nullopt when nothing
// needed replacing. The scan only has to be right for valid JSON: anything else fails
// the second parse anyway.
std::optional<std::string> replace_big_integers(std::string_view text, std::vector<StandIn>& stand_ins) {
  std::string out;
  std::size_t copied = 0;
  std::size_t numbers = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      bool integral = true;
      ++i;
      while (i < n) {
        const char d = text[i];
        if (d >= '0' && d <= '9') {
          ++i;
        } else if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
          integral = false;
          ++i;
        } else {
          break;
        }
      }
      const std::string_view token = text.substr(start, i - start);
      if (integral && token != "-" && integer_beyond_64_bits(token)) {
        out.append(text.substr(copied, start - copied));
        out += '0';
        copied = i;
        stand_ins.push_back(StandIn{numbers, BigInteger{nearest_double(token)}});
      }
      ++numbers;
      continue;
    }
    ++i;
  }
  if (stand_ins.empty()) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

struct Parser::Impl {
  explicit Impl(std::size_t max_depth) {
    // The depth is fixed here; later parses only grow the capacity.
    allocated = parser.allocate(4096, max_depth) == simdjson::SUCCESS;
  }
  simdjson::dom::parser parser;
  bool allocated;

  // An object's members of the names in `keys` (every copy, in order), the rest skipped.
  template <typename Numbers>
  static Value convert_kept(simdjson::dom::object source, std::span<const std::string_view> keys,
                            Numbers& numbers, std::pmr::memory_resource* resource) {
    const auto kept = [&](std::string_view key) {
      return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    // Reserved at its size: in an arena a grown list leaves its old room behind.
    std::size_t count = 0;
    for (simdjson::dom::key_value_pair member : source) count += kept(member.key) ? 1 : 0;
    Object members(resource);
    members.reserve(count);
    for (simdjson::dom::key_value_pair member : source) {
      if (!kept(member.key)) {
        skip(member.value, numbers);
        continue;
      }
      members.emplace_back(member.key, convert(member.value, numbers, resource));
    }
    return Value(std::move(members));
  }

  // `keys`: when given, an object root keeps only the members of those names.
  // `pruning`: when given, what it names of an object root is left out.
  template <typename Numbers>
  std::optional<Value> parse_once(std::string_view text, simdjson::error_code& error,
                                  std::span<const std::string_view> const* keys, const Pruning* pruning,
                                  Numbers& numbers, std::pmr::memory_resource* resource) {
    if (!allocated) {
      error = simdjson::MEMALLOC;
      return std::nullopt;
    }
    simdjson::dom::element root;
    error = parser.parse(text.data(), text.size()).get(root);
    if (error != simdjson::SUCCESS) return std::nullopt;
    if (root.type() != simdjson::dom::element_type::OBJECT) return convert(root, numbers, resource);
    const simdjson::dom::object source = root.get_object().value_unsafe();
    if (keys != nullptr) return convert_kept(source, *keys, numbers, resource);
    if (pruning == nullptr) return convert(root, numbers, resource);
    Object members(resource);
    members.reserve(source.size());
    for (simdjson::dom::key_value_pair member : source) {
      if (member.key == pruning->key && member.value.type() == simdjson::dom::element_type::OBJECT) {
        members.emplace_back(member.key, convert_kept(member.value.get_object().value_unsafe(), pruning->kept,
                                                      numbers, resource));
        continue;
      }
      members.emplace_back(member.key, convert(member.value, numbers, resource));
    }
    return Value(std::move(members));
  }

  std::optional<Value> parse(std::string_view text, std::span<const std::string_view> const* keys,
                             const Pruning* pruning, std::pmr::memory_resource* resource) {
    simdjson::error_code error = simdjson::SUCCESS;
    NoStandIns none;
    auto value = parse_once(text, error, keys, pruning, none, resource);
    if (value || error != simdjson::NUMBER_ERROR) return value;
    std::vector<StandIn> stand_ins;
    const auto replaced = replace_big_integers(text, stand_ins);
    if (!replaced) return std::nullopt;
    StandIns numbers(stand_ins);
    return parse_once(*replaced, error, keys, pruning, numbers, resource);
  }
};

Parser::Parser(std::size_t max_depth) : impl_(std::make_unique<Impl>(max_depth)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

std::optional<Value> Parser::parse(std::string_view text, std::pmr::memory_resource* resource) {
  return impl_->parse(text, nullptr, nullptr, resource);
}

std::optional<Value> Parser::parse_picked(std::string_view text, std::span<const std::string_view> keys,
                                          std::pmr::memory_resource* resource) {
  return impl_->parse(text, &keys, nullptr, resource);
}

std::optional<Value> Parser::parse_pruned(std::string_view text, const Pruning& pruning,
                                          std::pmr::memory_resource* resource) {
  return impl_->parse(text, nullptr, &pruning, resource);
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_int(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buffer, end);
}

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    write_null(out);
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form ("-1.5e-07");
  // only their layout is ours.
  char buffer[40];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 40 bytes always hold a double in scientific form
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // value = digits x 10^k, and 10^(kk-1) <= |value| < 10^kk.
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);
  const int kk = exponent + 1;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    write_int(out, kk - 1);
  }
}

void write_canonical(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      write_null(out);
      return;
    case Value::Kind::Bool:
      write_bool(out, *value.if_bool());
      return;
    case Value::Kind::Int:
      write_int(out, *value.if_int());
      return;
    case Value::Kind::UInt: {
      char buffer[24];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value.if_uint());
      (void)ec;  // 24 bytes always hold a uint64
      out.append(buffer, end);
      return;
    }
    case Value::Kind::Double:
      write_double(out, *value.if_double());
      return;
    case Value::Kind::BigInteger:
      write_double(out, value.if_big_integer()->nearest);
      return;
    case Value::Kind::String:
      write_string(out, *value.if_string());
      return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *value.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const Object& members = *value.if_object();
      std::vector<const Member*> sorted;
      sorted.reserve(members.size());
      for (const Member& member : members) sorted.push_back(&member);
      // Stable: among copies of one key the document order stays, so the last is found last.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Member* a, const Member* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
        if (!first) out.push_back(',');
        first = false;
        write_string(out, sorted[i]->first);
        out.push_back(':');
        write_canonical(out, sorted[i]->second);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace collector_contracts::json
