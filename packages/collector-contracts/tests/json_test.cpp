#include "collector_contracts/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string>

namespace collector_contracts::json {
namespace {

Value parse_ok(std::string_view text) {
  Parser parser;
  auto value = parser.parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Value();
}

TEST(JsonParse, NotJsonIsNothing) {
  Parser parser;
  for (std::string_view bad :
       {"", "{", "not json", "{\"a\":1}}", "\xef\xbb\xbf{}", "{\"a\":\"\\ud800\"}", "{\"a\":1e400}"}) {
    EXPECT_FALSE(parser.parse(bad).has_value()) << bad;
  }
  // The parser is still usable after a failure.
  EXPECT_TRUE(parser.parse("{}").has_value());
}

TEST(JsonParse, LastDuplicateKeyWins) {
  const Value v = parse_ok(R"({"a":1,"b":true,"a":"two"})");
  EXPECT_EQ(text(get(v, "a")), "two");
  EXPECT_EQ(flag(get(v, "b")), true);
}

TEST(JsonParse, IntegerBeyond64BitsStillReadsTheRecord) {
  const Value v =
      parse_ok(R"({"big":123456789012345678901234,"neg":-9223372036854775809,"s":"9e99999","k":5})");
  EXPECT_EQ(integer(get(v, "k")), 5);
  EXPECT_EQ(integer(get(v, "big")), std::nullopt);
  EXPECT_EQ(integer(get(v, "neg")), std::nullopt);
  // Strings are left alone by the rewrite.
  EXPECT_EQ(text(get(v, "s")), "9e99999");
}

// However long the integer, even past the range of a double, the record is read and
// only that value is no integer; the numbers around it keep their own values.
TEST(JsonParse, IntegerOfAnyLengthBeyond64BitsGivesNoValue) {
  for (const std::size_t digits : {20u, 308u, 309u, 400u, 5000u}) {
    for (const std::string sign : {"", "-"}) {
      const std::string big = sign + "9" + std::string(digits - 1, '0');
      const std::string line = R"({"a":1,"big":)" + big + R"(,"list":[)" + big +
                               R"(,2,-3,2.5,18446744073709551615],)" + R"("s":")" + big + R"(","k":4})";
      Parser parser;
      const auto v = parser.parse(line);
      ASSERT_TRUE(v.has_value()) << digits << " digits, sign '" << sign << "'";
      EXPECT_EQ(integer(get(*v, "a")), 1);
      EXPECT_EQ(integer(get(*v, "big")), std::nullopt);
      ASSERT_NE(get(*v, "big")->if_big_integer(), nullptr);
      // The nearest double, kept only for writing the value back.
      const double nearest = get(*v, "big")->if_big_integer()->nearest;
      EXPECT_EQ(nearest, digits <= 308 ? std::stod(big) : (sign.empty() ? HUGE_VAL : -HUGE_VAL)) << digits;
      const Array* list = array(get(*v, "list"));
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->size(), 5u);
      EXPECT_EQ(integer(&(*list)[0]), std::nullopt);
      EXPECT_EQ(integer(&(*list)[1]), 2);
      EXPECT_EQ(integer(&(*list)[2]), -3);
      ASSERT_NE((*list)[3].if_double(), nullptr);
      EXPECT_EQ(*(*list)[3].if_double(), 2.5);
      ASSERT_NE((*list)[4].if_uint(), nullptr);
      EXPECT_EQ(*(*list)[4].if_uint(), UINT64_MAX);
      EXPECT_EQ(text(get(*v, "s")), big);
      EXPECT_EQ(integer(get(*v, "k")), 4);
    }
  }
  // Members left out by a picked read still count, so each big integer stays in its place.
  {
    Parser parser;
    const std::string big(400, '9');
    const std::string_view keys[] = {"a", "b"};
    const auto v = parser.parse_picked(R"({"skip":[)" + big + R"(,{"x":1}],"a":5,"b":)" + big + "}", keys);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(get(*v, "skip"), nullptr);
    EXPECT_EQ(integer(get(*v, "a")), 5);
    EXPECT_NE(get(*v, "b")->if_big_integer(), nullptr);
  }
  // A number with an exponent beyond the double range is still not JSON to read.
  Parser parser;
  EXPECT_FALSE(parser.parse(R"({"big":)" + std::string(400, '9') + R"(,"x":1e400})").has_value());
}

// A pruned read leaves out of the named member all but the kept members (each copy, in
// order), reads everything else as a whole read does, and refuses the same texts; the
// numbers it leaves out still count, so each big integer keeps its place.
TEST(JsonParse, APrunedReadKeepsOfTheNamedMemberOnlyWhatIsRead) {
  const std::string big(400, '9');
  const std::string_view kept[] = {"k", "j"};
  const Pruning pruning{"r", kept};
  struct Case {
    const char* name;
    std::string text;
    std::string canonical;  // "" when the text is refused
  };
  const Case cases[] = {
      {"the named member pruned", R"({"a":1,"r":{"x":"long","k":2,"y":[1,2],"j":null},"b":"s"})",
       R"({"a":1,"b":"s","r":{"j":null,"k":2}})"},
      {"every kept copy stays", R"({"r":{"k":1,"x":0,"k":2}})", R"({"r":{"k":2}})"},
      {"a named member that is not an object is whole", R"({"r":[1,{"x":2}]})", R"({"r":[1,{"x":2}]})"},
      {"the name deeper down is not pruned", R"({"a":{"r":{"x":1}}})", R"({"a":{"r":{"x":1}}})"},
      {"a root that is not an object is whole", R"([{"r":{"x":1}}])", R"([{"r":{"x":1}}])"},
      {"nothing kept", R"({"r":{"x":1}})", R"({"r":{}})"},
      {"big integers keep their places",
       R"({"r":{"x":)" + big + R"(,"k":)" + big + R"(},"n":)" + big + R"(,"m":3})", ""},
      {"not JSON is refused", R"({"r":{"x":1})", ""},
  };
  Parser parser;
  for (const auto& c : cases) {
    const auto pruned = parser.parse_pruned(c.text, pruning);
    const auto whole = parser.parse(c.text);
    ASSERT_EQ(pruned.has_value(), whole.has_value()) << c.name;
    if (!pruned) continue;
    if (c.canonical.empty()) {
      EXPECT_NE(get(get(*pruned, "r"), "k")->if_big_integer(), nullptr) << c.name;
      EXPECT_EQ(get(get(*pruned, "r"), "x"), nullptr) << c.name;
      EXPECT_NE(get(*pruned, "n")->if_big_integer(), nullptr) << c.name;
      EXPECT_EQ(integer(get(*pruned, "m")), 3) << c.name;
      continue;
    }
    std::string form;
    write_canonical(form, *pruned);
    EXPECT_EQ(form, c.canonical) << c.name;
  }
}

TEST(JsonAccessors, IntegerReading) {
  const Value v =
      parse_ok(R"({"min":-9223372036854775808,"max":9223372036854775807,"over":9223372036854775808,)"
               R"("frac":2.5,"exp":1e3,"str":"7","null":null,"neg":-5})");
  EXPECT_EQ(integer(get(v, "min")), INT64_MIN);
  EXPECT_EQ(integer(get(v, "max")), INT64_MAX);
  EXPECT_EQ(integer(get(v, "neg")), -5);
  for (const char* key : {"over", "frac", "exp", "str", "null", "missing"}) {
    EXPECT_EQ(integer(get(v, key)), std::nullopt) << key;
  }
}

TEST(JsonAccessors, LookupOnlyInObjects) {
  const Value v = parse_ok(R"([{"a":1}])");
  EXPECT_EQ(get(v, "a"), nullptr);
  EXPECT_EQ(get(static_cast<const Value*>(nullptr), "a"), nullptr);
  const Value s = parse_ok(R"("text")");
  EXPECT_EQ(get(s, "a"), nullptr);
  EXPECT_EQ(text(&s), "text");
  EXPECT_EQ(flag(&s), std::nullopt);
  const Value o = parse_ok(R"({"t":"true","f":false,"A":1})");
  EXPECT_EQ(flag(get(o, "t")), std::nullopt);
  EXPECT_EQ(flag(get(o, "f")), false);
  EXPECT_EQ(get(o, "a"), nullptr);  // case-sensitive
}

TEST(JsonParse, DepthLimit) {
  Parser shallow(4);
  EXPECT_TRUE(shallow.parse("[[[1]]]").has_value());
  EXPECT_FALSE(shallow.parse("[[[[[1]]]]]").has_value());
}

TEST(JsonParse, KeepsNestedShapes) {
  const Value v = parse_ok(R"({"m":{"c":[{"type":"text"},2,null]},"u":18446744073709551615})");
  const Array* content = array(get(get(v, "m"), "c"));
  ASSERT_NE(content, nullptr);
  ASSERT_EQ(content->size(), 3u);
  EXPECT_EQ(text(get((*content)[0], "type")), "text");
  EXPECT_TRUE((*content)[2].is_null());
  ASSERT_NE(get(v, "u")->if_uint(), nullptr);
  EXPECT_EQ(integer(get(v, "u")), std::nullopt);
}

// A resource that hands out pieces of a buffer of its own and counts them; freeing is
// left to its end, as an arena's is.
class CountingArena final : public std::pmr::memory_resource {
 public:
  std::size_t allocations = 0;
  std::array<std::byte, 1 << 16> storage{};

  void scribble() { storage.fill(std::byte{0x7f}); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++allocations;
    return buffer_.allocate(bytes, alignment);
  }
  void do_deallocate(void* /*p*/, std::size_t /*bytes*/, std::size_t /*alignment*/) override {}
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  std::pmr::monotonic_buffer_resource buffer_{storage.data(), storage.size(),
                                              std::pmr::null_memory_resource()};
};

// A tree parsed into a resource takes every string and container from it (strings
// longer than the inline ones, so each needs storage), reads as a heap parse does, and
// a copy lives on the heap: it stays whole when the resource's storage is gone.
TEST(JsonParse, ATreeInAResourceReadsAsOnTheHeapAndACopyOutlivesIt) {
  const std::string line =
      R"({"a_member_with_a_long_name":["a string long enough to need storage",{"n":12345678901234567890123}],)"
      R"("picked_member_name_that_is_long":{"inner_member_with_long_name":"another long string value here"}})";
  CountingArena arena;
  Parser parser;
  std::optional<Value> in_arena = parser.parse(line, &arena);
  ASSERT_TRUE(in_arena.has_value());
  EXPECT_GE(arena.allocations, 6u);
  std::string heap_form;
  std::string arena_form;
  write_canonical(heap_form, parse_ok(line));
  write_canonical(arena_form, *in_arena);
  EXPECT_EQ(arena_form, heap_form);

  const std::string_view keys[] = {"picked_member_name_that_is_long"};
  const std::size_t before = arena.allocations;
  std::optional<Value> picked = parser.parse_picked(line, keys, &arena);
  ASSERT_TRUE(picked.has_value());
  EXPECT_GT(arena.allocations, before);

  const Value copy = *in_arena;
  const Value picked_copy = *picked;
  in_arena.reset();
  picked.reset();
  arena.scribble();
  std::string copy_form;
  write_canonical(copy_form, copy);
  EXPECT_EQ(copy_form, heap_form);
  EXPECT_EQ(text(get(get(picked_copy, "picked_member_name_that_is_long"), "inner_member_with_long_name")),
            "another long string value here");
}

// The float layout of the hashed capability content: shortest round-trip digits, plain
// while at most 16 integer digits, an exponent beyond that or below 1e-5.
TEST(JsonWrite, DoubleLayout) {
  const std::pair<double, std::string_view> cases[] = {
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.0001, "0.0001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {123456789012345.6, "123456789012345.6"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {-3e20, "-3e20"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    write_double(out, value);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWrite, CanonicalSortsKeysAndKeepsTheLastDuplicate) {
  const Value a = parse_ok(R"({"b":[1,2.50,{"z":null,"a":"\u0001\"/é"}],"a":true,"b2":-0,"B":1})");
  const Value b = parse_ok(R"({"B":1,"b2":0,"a":true,"b":[1,2.5,{"a":"\u0001\"/é","z":null}]})");
  std::string first;
  std::string second;
  write_canonical(first, a);
  write_canonical(second, b);
  EXPECT_EQ(first, R"({"B":1,"a":true,"b":[1,2.5,{"a":"\u0001\"/é","z":null}],"b2":0})");
  EXPECT_EQ(first, second);

  std::string out;
  write_canonical(out, parse_ok(R"({"k":1,"k":2,"j":18446744073709551615,"big":100000000000000000000})"));
  EXPECT_EQ(out, R"({"big":1e20,"j":18446744073709551615,"k":2})");
  // Beyond the double range the integer has no number to be written as.
  out.clear();
  write_canonical(out, parse_ok(R"({"huge":)" + std::string(400, '9') + "}"));
  EXPECT_EQ(out, R"({"huge":null})");
}

}  // namespace
}  // namespace collector_contracts::json
