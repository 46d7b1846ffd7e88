// json::Value as the reader builds it: member order, repeated keys, kinds
// and equality, the nesting limit, and hostile sizes and depths that must
// not overflow the stack. (Merging hostile keys in linear work is
// json_key_index_test's.)
#include "qor/json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/json/reader.hpp"
#include "qor/json/writer.hpp"

namespace qor::json {
namespace {

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (const Member& m : v.as_object()) keys.emplace_back(m.key);
  return keys;
}

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << v.error().text();
  return v ? std::move(*v) : Value();
}

TEST(JsonValue, ObjectKeepsTheOrderOfFirstAppearance) {
  const Value v = parsed(R"({"b":1,"a":2,"c":3})");
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(*v.find("a"), Value(2));
  EXPECT_EQ(v.find("d"), nullptr);
}

struct MergeRow {
  std::string_view input;
  std::string_view merged;  // the value written back
};

// A repeated key keeps the place of its first appearance and the value of
// its last, at every depth and whatever the kinds of the values.
TEST(JsonValue, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  const std::vector<MergeRow> rows = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":[1,{"x":1}],"b":0,"a":null})", R"({"a":null,"b":0})"},
      {R"([{"x":{"k":1,"j":0,"k":2}},{"k":1,"k":{"k":3,"k":4}}])",
       R"([{"x":{"k":2,"j":0}},{"k":{"k":4}}])"},
      // Keys compare after their escapes are decoded.
      {R"({"a\u0062":1,"ab":2})", R"({"ab":2})"},
      // The outer key must survive the inner object's keys being read.
      {R"({"\u0061":{"\u0062":1},"a":2})", R"({"a":2})"},
  };
  for (const MergeRow& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    EXPECT_EQ(to_string(parsed(row.input)), row.merged);
  }
}

// Past a handful of members the reader merges through an index; repeats
// must land on the same members as they would by a linear search.
TEST(JsonValue, RepeatedKeysInALargeObjectMergeIntoTheirFirstPlace) {
  std::string text = "{";
  Object want;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "k" + std::to_string(i);
    text += "\"" + key + "\":" + std::to_string(i) + ",";
    want.push_back(Member{key, Value(i)});
  }
  // Repeat the first, a middle and the last key, add a new one and repeat it.
  text += R"("k0":100,"k17":117,"k39":139,"new":1,"new":2,"k0":200})";
  want[0].value = Value(200);
  want[17].value = Value(117);
  want[39].value = Value(139);
  want.push_back(Member{"new", Value(2)});
  EXPECT_EQ(parsed(text), Value(std::move(want)));
}

TEST(JsonValue, EqualityComparesKindsAndOrder) {
  const Value built(Object{
      Member{"n", Value(Array{Value(1), Value(-1), Value(1.5), Value("x"), Value(), Value(true)})},
      Member{"o", Value(Object{})},
  });
  EXPECT_EQ(parsed(R"({"n":[1,-1,1.5,"x",null,true],"o":{}})"), built);
  // 1 and 1.0 are different kinds of number, so different values.
  EXPECT_NE(parsed("1"), parsed("1.0"));
  EXPECT_NE(parsed(R"({"a":1,"b":2})"), parsed(R"({"b":2,"a":1})"));
  // Integers are kept apart by sign, whatever C++ type they came from.
  EXPECT_EQ(Value(std::int64_t{5}).type(), Value::Type::UInt);
  EXPECT_EQ(Value(std::int16_t{-5}).type(), Value::Type::Int);
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint16_t{5}));
  // A character is not a number: Value('x') would otherwise be 120.
  static_assert(!std::is_constructible_v<Value, char>);
  static_assert(!std::is_constructible_v<Value, char8_t>);
  static_assert(!std::is_constructible_v<Value, std::uint8_t>);
  static_assert(std::is_constructible_v<Value, std::uint16_t>);
}

// Doubles compare as IEEE doubles on every path: a NaN anywhere makes a
// value unequal to itself, to a copy that shares its document and to a deep
// copy alike, whether compared as Values or as the containers they hold.
TEST(JsonValue, ANaNIsEqualToNothingNotEvenItself) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value parsed_then_nan = parsed(R"({"a":[1,2.5,"x"]})");
  parsed_then_nan.as_object()[0].value.as_array()[1] = Value(nan);
  struct Row {
    const char* name;
    Value value;
    bool equal;  // to itself and to its copies
  };
  const Row rows[] = {
      {"NaN", Value(nan), false},
      {"built array holding NaN", Value(Array{Value(1), Value(nan)}), false},
      {"NaN nested in arrays", Value(Array{Value(Array{Value(1), Value(Array{Value(nan)})})}),
       false},
      {"object member NaN", Value(Object{Member{"k", Value(nan)}}), false},
      {"NaN in an object in an array", Value(Array{Value(Object{Member{"k", Value(nan)}})}), false},
      {"parsed, then NaN put in", std::move(parsed_then_nan), false},
      {"built array without NaN", Value(Array{Value(1.5), Value(-0.0)}), true},
      {"parsed", parsed(R"({"a":[1,2.5,"x"],"b":{"c":null}})"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Value& v = row.value;
    const Value shared = v;  // a parsed value's copy shares its document
    Value deep = v;
    if (deep.type() == Value::Type::Array) {
      (void)deep.as_array();  // copied out of its document, if it has one
    } else if (deep.type() == Value::Type::Object) {
      (void)deep.as_object();
    }
    EXPECT_EQ(v == v, row.equal);
    EXPECT_EQ(v != v, !row.equal);
    EXPECT_EQ(v == shared, row.equal);
    EXPECT_EQ(shared == v, row.equal);
    EXPECT_EQ(v == deep, row.equal);
    if (v.type() == Value::Type::Array) {
      EXPECT_EQ(v.as_array() == v.as_array(), row.equal);
    } else if (v.type() == Value::Type::Object) {
      EXPECT_EQ(v.as_object() == v.as_object(), row.equal);
      EXPECT_EQ(v.as_object()[0] == v.as_object()[0], row.equal);
    }
  }
}

// -0.0 and 0.0 are equal, though written differently; parsed and built
// values compare by content, whichever storage each has.
TEST(JsonValue, EqualityOfNumbersAcrossStorage) {
  struct Row {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  const Row rows[] = {
      {"-0.0 and 0.0", Value(-0.0), Value(0.0), true},
      {"parsed -0.0 and 0.0", parsed("-0.0"), parsed("0.0"), true},
      {"parsed -0 and built 0.0", parsed("-0"), Value(0.0), true},
      {"built [-0.0] and parsed [0.0]", Value(Array{Value(-0.0)}), parsed("[0.0]"), true},
      {"member -0.0 and 0.0", Value(Object{Member{"k", Value(-0.0)}}), parsed(R"({"k":0.0})"),
       true},
      {"parsed and built", parsed(R"([1.5,{"k":null}])"),
       Value(Array{Value(1.5), Value(Object{Member{"k", Value()}})}), true},
      {"0.0 and the integer 0", Value(0.0), Value(0), false},
      {"NaN and 1.0", Value(std::numeric_limits<double>::quiet_NaN()), Value(1.0), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a == row.b, row.equal);
    EXPECT_EQ(row.b == row.a, row.equal);
  }
  EXPECT_EQ(to_string(Value(-0.0)), "-0.0");
  EXPECT_EQ(to_string(Value(0.0)), "0.0");
}

// A full sequence doubles, from 4 up, and is clamped to 2^32 - 1 elements
// rather than refused at 2^31; only one that already holds 2^32 - 1 is
// refused. (Growing a real sequence that far would take tens of gigabytes.)
TEST(JsonValue, GrowthIsClampedToTheLimit) {
  constexpr std::size_t kMax = detail::kMaxSize;
  static_assert(kMax == 4'294'967'295u);
  struct Row {
    std::size_t size;
    std::size_t grown;
  };
  const Row rows[] = {
      {0, 4},
      {3, 4},
      {4, 8},
      {1000, 2000},
      {(std::size_t{1} << 31) - 1, (std::size_t{1} << 32) - 2},
      {std::size_t{1} << 31, kMax},
      {(std::size_t{1} << 31) + 1, kMax},
      {kMax - 1, kMax},
      {kMax, kMax + 1},  // beyond: grow_to refuses it
  };
  for (const Row& row : rows) {
    EXPECT_EQ(detail::grown_capacity(row.size), row.grown) << "size " << row.size;
  }
  // Beyond the limit is refused before anything is allocated.
  Array a;
  EXPECT_THROW(a.reserve(kMax + 1), std::length_error);
  Object o;
  EXPECT_THROW(o.reserve(kMax + 1), std::length_error);
  EXPECT_EQ(a.capacity(), 0u);
}

// Moving takes the content and leaves null behind, for every kind; an
// accessor of the wrong kind throws rather than reading the wrong member.
TEST(JsonValue, MovesLeaveNullAndAccessorsCheckTheKind) {
  // Strings of up to 13 bytes are held inline, longer ones on the heap.
  const Value cases[] = {Value(),
                         Value(true),
                         Value(7),
                         Value(-7),
                         Value(2.5),
                         Value(std::string(40, 's')),
                         Value(std::string(13, 'i')),
                         Value(std::string(14, 'h')),
                         Value("s"),
                         Value(Object{Member{std::string(13, 'k'), Value(std::string(14, 'v'))}}),
                         parsed("[1,[2],{}]"),
                         parsed(R"({"k":{"j":[null]}})")};
  for (const Value& original : cases) {
    Value source = original;
    EXPECT_EQ(to_string(source), to_string(original));
    Value moved(std::move(source));
    EXPECT_EQ(moved, original);
    EXPECT_TRUE(source.is_null());  // NOLINT(bugprone-use-after-move)
    Value assigned(1);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, original);
    EXPECT_TRUE(moved.is_null());  // NOLINT(bugprone-use-after-move)
    assigned = std::move(assigned);
    EXPECT_EQ(assigned, original);
  }
  // A value can take the place of the container that holds it.
  Value nested = parsed(R"([{"k":[1,"two"]},3])");
  nested = std::move(nested.as_array()[0]);
  nested = std::move(nested.as_object()[0].value);
  EXPECT_EQ(nested, parsed(R"([1,"two"])"));
  nested = std::move(nested.as_array()[1]);
  EXPECT_EQ(nested, Value("two"));

  EXPECT_THROW((void)Value(1).as_string(), std::logic_error);
  EXPECT_THROW((void)Value("1").as_uint(), std::logic_error);
  EXPECT_THROW((void)Value(-1).as_uint(), std::logic_error);
  EXPECT_THROW((void)Value().as_object(), std::logic_error);
}

// A document is counted across threads: values parsed on one thread and
// released on another, with copies on both, must neither lose nor
// double-free it (the sanitizers and the leak checker watch this).
TEST(JsonValue, ContainersMayBeFreedOnAnyThread) {
  std::string text = "[";
  for (int i = 0; i < 20'000; ++i) text += (i ? "," : "") + std::string(R"({"a":[1,2],"b":{}})");
  text += "]";
  const Value expected = parsed(text);
  std::vector<Value> from_worker;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) from_worker.push_back(parsed(text));
    Value local = parsed(text);  // freed here, as the thread ends
  });
  worker.join();
  for (const Value& v : from_worker) EXPECT_EQ(v, expected);
  from_worker.clear();
  Value to_worker = parsed(text);
  const Value kept = to_worker;  // shares the document the worker releases
  std::thread([v = std::move(to_worker)] { EXPECT_EQ(v.as_array().size(), 20'000u); }).join();
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(parsed(text), expected);
}

// A parsed value is read-only where it lies: a copy shares its document,
// and the first non-const access copies it out, so that a change reaches
// one value only and what is moved out of it outlives the rest.
TEST(JsonValue, ParsedValuesShareTheirDocumentUntilChanged) {
  const std::string text = R"({"list":[1,"two",{"k":null}],"s":"text"})";
  Value original = parsed(text);
  Value copy = original;
  EXPECT_EQ(&std::as_const(copy).as_object(), &std::as_const(original).as_object());
  copy.as_object()[0].value.as_array().push_back(Value(4));
  EXPECT_NE(&std::as_const(copy).as_object(), &std::as_const(original).as_object());
  EXPECT_EQ(original, parsed(text));
  EXPECT_EQ(to_string(copy), R"({"list":[1,"two",{"k":null},4],"s":"text"})");
  Value child = std::move(original.as_object()[1].value);
  original = Value();
  EXPECT_EQ(child, Value("text"));
  EXPECT_EQ(to_string(copy), R"({"list":[1,"two",{"k":null},4],"s":"text"})");
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The outermost container of a large text is kept in the block it was
// gathered in rather than copied; it reads, copies and writes like any other.
TEST(JsonValue, LargeOutermostContainersReadWhole) {
  std::string array_text = "[";
  Array built_array;
  for (int i = 0; i < 100'000; ++i) {
    array_text += (i ? "," : "") + std::to_string(i % 10);
    built_array.push_back(Value(i % 10));
  }
  array_text += "]";
  std::string object_text = "{";
  Object built_object;
  for (int i = 0; i < 40'000; ++i) {
    const std::string key = "k" + std::to_string(i);
    object_text += (i ? ",\"" : "\"") + key + "\":[" + std::to_string(i) + "]";
    built_object.push_back(Member{key, Value(Array{Value(i)})});
  }
  object_text += "}";
  const Value want_array(std::move(built_array));
  const Value want_object(std::move(built_object));
  for (const auto& [text, want] :
       {std::pair{&array_text, &want_array}, std::pair{&object_text, &want_object}}) {
    const Value got = parsed(*text);
    EXPECT_EQ(got, *want);
    EXPECT_EQ(to_string(got), *text);
    Value changed = got;
    changed = Value(changed);  // a shared copy, then copied out below
    if (changed.type() == Value::Type::Array) {
      changed.as_array().push_back(Value());
    } else {
      changed.as_object().pop_back();
    }
    EXPECT_NE(changed, got);
  }
}

// The outermost container is level 1; 127 levels are read, 128 are not,
// arrays and objects counted alike.
TEST(JsonValue, NestingLimitIs127Levels) {
  const std::string arrays127 = repeated("[", 127) + repeated("]", 127);
  const std::string mixed127 = repeated("[{\"a\":", 63) + "[]" + repeated("}]", 63);
  for (const std::string& text : {arrays127, mixed127}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(to_string(*v), text);
  }
  const std::string arrays128 = repeated("[", 128) + repeated("]", 128);
  const std::string mixed128 = repeated("{\"a\":[", 64) + repeated("]}", 64);
  for (const std::string& text : {arrays128, mixed128}) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "recursion limit exceeded");
  }
}

// Leaving a container gives its level back: wide but shallow input is fine.
TEST(JsonValue, SiblingContainersDoNotAddUp) {
  const std::string text = "[" + repeated("[[]],{\"a\":{}},", 1000) + "[]]";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->as_array().size(), 2001u);
}

TEST(JsonValue, AMillionOpenBracketsFailWithoutOverflow) {
  for (const std::string& text : {repeated("[", 1'000'000), repeated("{\"\":", 1'000'000),
                                  repeated("[", 1'000'000) + repeated("]", 1'000'000)}) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "recursion limit exceeded");
    EXPECT_EQ(v.error().position()->line, 1u);
  }
}

// A value built in code has no depth limit; writing and destroying it must
// not recurse.
TEST(JsonValue, AMillionLevelsDeepValueIsWrittenCopiedComparedAndDestroyed) {
  constexpr std::size_t kDepth = 1'000'000;
  Value arrays;
  Value objects;
  for (std::size_t i = 0; i < kDepth; ++i) {
    Array a;
    a.push_back(std::move(arrays));
    arrays = Value(std::move(a));
    Object o;
    o.push_back(Member{"k", std::move(objects)});
    objects = Value(std::move(o));
  }
  EXPECT_EQ(to_string(arrays), repeated("[", kDepth) + "null" + repeated("]", kDepth));
  EXPECT_EQ(to_string(objects), repeated(R"({"k":)", kDepth) + "null" + repeated("}", kDepth));
  // Copies compare equal, and a difference at the bottom is seen.
  Value copy = objects;
  EXPECT_TRUE(copy == objects);
  Value* bottom = &copy;
  while (bottom->type() == Value::Type::Object) bottom = &bottom->as_object()[0].value;
  *bottom = Value(1);
  EXPECT_FALSE(copy == objects);
  Value assigned;
  assigned = arrays;
  EXPECT_TRUE(assigned == arrays);
  EXPECT_FALSE(assigned == objects);
  // Going out of scope destroys them all; so does replacing one.
  arrays = Value(1);
  EXPECT_EQ(arrays, Value(1));
}

// Destruction below its recursion limit goes iterative. Deep levels that are
// also wide (many leaves, or many siblings that have children of their own)
// must not turn that into recursion per sibling.
TEST(JsonValue, DeepAndWideValuesAreDestroyedIteratively) {
  const auto nest = [](Value inner, std::size_t depth, bool objects) {
    for (std::size_t i = 0; i < depth; ++i) {
      if (objects) {
        Object o;
        o.push_back(Member{"k", std::move(inner)});
        inner = Value(std::move(o));
      } else {
        Array a;
        a.push_back(std::move(inner));
        inner = Value(std::move(a));
      }
    }
    return inner;
  };
  const auto wide = [](std::size_t n, const Value& element) {
    Array a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(element);
    return Value(std::move(a));
  };
  for (const bool objects : {false, true}) {
    // 200,000 leaves below 100 levels; 50,000 small arrays there; and a deep
    // chain below each of a few wide levels.
    Value leaves = nest(wide(200'000, Value(std::string(20, 'x'))), 100, objects);
    Value branches = nest(wide(50'000, parse("[[1],{\"a\":[]}]").value()), 100, objects);
    Value chains = nest(wide(100, nest(Value(1), 1'000, objects)), 100, objects);
    Array parts;  // not an initializer list, which would copy
    parts.push_back(std::move(leaves));
    parts.push_back(std::move(branches));
    parts.push_back(std::move(chains));
    Value all(std::move(parts));
    Value copy = all;
    EXPECT_TRUE(copy == all);
  }  // every value goes out of scope here
}

}  // namespace
}  // namespace qor::json
