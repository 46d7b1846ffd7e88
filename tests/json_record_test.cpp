// The record rules, on small records made for the test: every field type,
// defaults, optional fields, unknown keys, duplicate fields, the array
// form, enumerations, encoding, and the points where reading from JSON text
// and reading from a json::Value differ.
#include "qor/json/record.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor/json/reader.hpp"
#include "qor/json/writer.hpp"

namespace qor::json::record_test {

enum class Colour : std::uint8_t { Red, Green, Blue };
enum class Solo : std::uint8_t { Only };

struct Item {
  std::uint64_t id = 0;
  std::string name;
  bool operator==(const Item&) const = default;
};

// One field of every type, required ones first.
struct Probe {
  std::uint16_t port = 0;
  Colour colour = Colour::Red;
  std::int32_t offset = 0;
  bool flag = false;
  std::string label;
  std::vector<Item> items;
  Value extra;
  std::optional<std::uint32_t> note;  // written as null when absent
  std::optional<Item> tag;            // left out when absent
  bool operator==(const Probe&) const = default;
};

struct Single {
  std::uint32_t value = 0;
  bool operator==(const Single&) const = default;
};

}  // namespace qor::json::record_test

namespace qor::json {

template <>
struct Enum<record_test::Colour> {
  using C = record_test::Colour;
  static constexpr std::array members{std::pair{std::string_view("red"), C::Red},
                                      std::pair{std::string_view("green"), C::Green},
                                      std::pair{std::string_view("blue"), C::Blue}};
};
template <>
struct Enum<record_test::Solo> {
  static constexpr std::array members{std::pair{std::string_view("only"), record_test::Solo::Only}};
};

template <>
struct Record<record_test::Item> {
  using I = record_test::Item;
  static constexpr std::string_view name = "Item";
  static constexpr auto fields =
      std::tuple{field("id", &I::id), field("name", &I::name, Missing::Default)};
};

template <>
struct Record<record_test::Probe> {
  using P = record_test::Probe;
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields = std::tuple{
      field("port", &P::port),
      field("colour", &P::colour),
      field("offset", &P::offset, Missing::Default),
      field("flag", &P::flag, Missing::Default),
      field("label", &P::label, Missing::Default),
      field("items", &P::items, Missing::Default),
      field("extra", &P::extra, Missing::Default),
      field("note", &P::note, Missing::Default),
      field("tag", &P::tag, Missing::Default, Output::OmitIfAbsent),
  };
};

template <>
struct Record<record_test::Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::tuple{field("value", &record_test::Single::value)};
};

}  // namespace qor::json

namespace qor::json::record_test {
namespace {

template <class R>
std::string describe(const R& record) {
  std::string out;
  if (!to_text(record, out)) return "(not encodable)";
  return out;
}

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().text();
  return v ? std::move(*v) : Value();
}

Probe probe(std::uint16_t port, Colour colour) {
  Probe p;
  p.port = port;
  p.colour = colour;
  return p;
}

// A record, or the message of the error (without position).
template <class R>
using Outcome = std::variant<R, std::string_view>;

template <class R>
void expect_outcome(const std::expected<R, Error>& got, const Outcome<R>& want) {
  if (const auto* message = std::get_if<std::string_view>(&want)) {
    ASSERT_FALSE(got.has_value()) << "got " << describe(*got);
    EXPECT_EQ(got.error().message(), *message);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, std::get<R>(want))
        << "got " << describe(*got) << ", want " << describe(std::get<R>(want));
  }
}

template <class R>
struct Row {
  std::string_view json;
  Outcome<R> want;
};

// Rows that mean the same in both sources: read from a value, the error has
// no position; read from the text, the same message with a position.
template <class R>
void expect_both_sources(const std::vector<Row<R>>& rows) {
  for (const Row<R>& row : rows) {
    SCOPED_TRACE(std::string(row.json));
    auto from_v = from_value<R>(parsed(row.json));
    expect_outcome(from_v, row.want);
    if (!from_v) {
      EXPECT_FALSE(from_v.error().position().has_value());
    }
    auto from_t = from_text<R>(row.json);
    expect_outcome(from_t, row.want);
    if (!from_t) {
      EXPECT_TRUE(from_t.error().position().has_value());
    }
  }
}

Probe full_probe() {
  Probe p = probe(65535, Colour::Blue);
  p.offset = -2147483648;
  p.flag = true;
  p.label = "a\"b";
  p.items = {Item{18446744073709551615u, "n"}, Item{2, ""}};
  p.extra = Value(Object{Member{"b", Value(Array{Value(1)})}, Member{"a", Value()}});
  p.note = 4294967295u;
  p.tag = Item{3, ""};
  return p;
}

TEST(JsonRecord, ObjectFormFieldsDefaultsAndUnknownKeys) {
  Probe in_array_form = probe(1, Colour::Green);
  in_array_form.offset = -1;
  in_array_form.flag = true;
  in_array_form.label = "l";
  in_array_form.extra = Value("x");
  in_array_form.note = 7;
  in_array_form.tag = Item{5, "t"};
  Probe escaped_key = probe(1, Colour::Red);
  escaped_key.label = "\xc3\xa9";
  expect_both_sources<Probe>({
      // Every field left out that has a default takes it.
      {R"({"port":1,"colour":"red"})", probe(1, Colour::Red)},
      {R"({"colour":"red","port":1})", probe(1, Colour::Red)},
      {R"({"port":65535,"colour":"blue","offset":-2147483648,"flag":true,"label":"a\"b",)"
       R"("items":[{"id":18446744073709551615,"name":"n"},[2]],"extra":{"b":[1],"a":null},)"
       R"("note":4294967295,"tag":{"id":3}})",
       full_probe()},
      // Keys compare after their escapes are decoded, exactly and
      // case-sensitively; keys that name no field are skipped, whatever
      // their value.
      {R"({"p\u006frt":1,"colour":"red","label":"\u00e9"})", escaped_key},
      {R"({"Port":"x","port":1,"zz":{"a":[1,{"b":null}]},"colour":"red","":null})",
       probe(1, Colour::Red)},
      // Null is absent for an optional field and null for any JSON value.
      {R"({"port":1,"colour":"red","note":null,"tag":null,"extra":null})", probe(1, Colour::Red)},
      // The array form: fields in declared order, trailing defaults left off.
      {R"([1,"red"])", probe(1, Colour::Red)},
      {R"([1,"green",-1,true,"l",[],"x",7,[5,"t"]])", in_array_form},
  });
}

TEST(JsonRecord, MissingFieldsAreNamedInDeclaredOrder) {
  expect_both_sources<Probe>({
      {"{}", "missing field `port`"},
      {R"({"port":1})", "missing field `colour`"},
      {R"({"colour":"red","flag":true})", "missing field `port`"},
      {R"({"Port":1,"colour":"red"})", "missing field `port`"},
      {"[]", "invalid length 0, expected struct Probe with 9 elements"},
      {"[1]", "invalid length 1, expected struct Probe with 9 elements"},
      {R"({"items":[{"id":1},{"name":"x"}],"port":1,"colour":"red"})", "missing field `id`"},
      {R"({"port":1,"colour":"red","items":[[]]})",
       "invalid length 0, expected struct Item with 2 elements"},
  });
  expect_both_sources<Single>({
      {"[]", "invalid length 0, expected struct Single with 1 element"},
      {"[7]", Single{7}},
  });
}

// A value that is given is never missing: null is a value of the wrong
// type unless the field is optional or any JSON value.
TEST(JsonRecord, WrongKindsAndRangesAreRefusedWithTheFoundValue) {
  expect_both_sources<Probe>({
      {R"({"port":null,"colour":"red"})", "invalid type: null, expected u16"},
      {R"({"port":1,"colour":"red","offset":null})", "invalid type: null, expected i32"},
      {R"({"port":1,"colour":"red","flag":null})", "invalid type: null, expected a boolean"},
      {R"({"port":1,"colour":"red","label":null})", "invalid type: null, expected a string"},
      {R"({"port":1,"colour":"red","items":null})", "invalid type: null, expected a sequence"},
      {R"({"port":1,"colour":null})", "invalid type: null, expected string or map"},
      {R"({"port":65536,"colour":"red"})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":[1],"colour":"red"})", "invalid type: sequence, expected u16"},
      {R"({"port":1,"colour":"red","offset":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"port":1,"colour":"red","offset":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"port":1,"colour":"red","offset":1.0})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"port":1,"colour":"red","note":-7})", "invalid value: integer `-7`, expected u32"},
      {R"({"port":1,"colour":"red","note":"7"})", R"(invalid type: string "7", expected u32)"},
      {R"({"port":1,"colour":"red","items":[{"id":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"port":1,"colour":"red","items":[{"id":18446744073709551616}]})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"port":1,"colour":"red","flag":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"port":1,"colour":"red","flag":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"port":1,"colour":"red","label":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"port":1,"colour":"red","items":{}})", "invalid type: map, expected a sequence"},
      {R"({"port":1,"colour":"red","items":[5]})",
       "invalid type: integer `5`, expected struct Item"},
      {R"({"port":1,"colour":"red","tag":"x"})",
       R"(invalid type: string "x", expected struct Item)"},
      {R"("a\"b\\")", R"(invalid type: string "a\"b\\", expected struct Probe)"},
      {"true", "invalid type: boolean `true`, expected struct Probe"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct Probe"},
      // One pass in input order: the first error met is the one reported.
      {R"({"colour":5,"port":"x"})", "invalid type: integer `5`, expected string or map"},
      {R"({"port":"x","colour":5})", R"(invalid type: string "x", expected u16)"},
  });
}

struct EnumRow {
  std::string_view json;
  std::variant<Colour, std::string_view> want;
};

TEST(JsonRecord, EnumerationsAreAStringOrAMapOfOneUnitMember) {
  const std::vector<EnumRow> rows = {
      {R"("green")", Colour::Green},
      {R"({"blue":null})", Colour::Blue},
      {R"({"blue":1})", "invalid type: integer `1`, expected unit"},
      {R"({"blue":{}})", "invalid type: map, expected unit"},
      {R"("Green")", "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {R"("")", "unknown variant ``, expected one of `red`, `green`, `blue`"},
      {R"({"purple":null})", "unknown variant `purple`, expected one of `red`, `green`, `blue`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"red":null,"blue":null})", "invalid value: map, expected map with a single key"},
      {R"({"x":1,"y":2})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"2.5", "invalid type: floating point `2.5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      // The number of members decides before any key is looked at, and a
      // repeated key is one member, from text as from a value.
      {R"({"x":null,"y":null})", "invalid value: map, expected map with a single key"},
      {R"({"blue":null,"blue":null})", Colour::Blue},
      {R"({"blue":1,"blue":null})", Colour::Blue},
      {R"({"x":null,"x":null})", "unknown variant `x`, expected one of `red`, `green`, `blue`"},
  };
  std::vector<std::string> texts;  // the same enumerations inside a record
  for (const EnumRow& row : rows)
    texts.push_back(R"({"port":1,"colour":)" + std::string(row.json) + "}");
  std::vector<Row<Probe>> in_records;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].json));
    auto got = read_as<Colour>(parsed(rows[i].json));
    if (const auto* message = std::get_if<std::string_view>(&rows[i].want)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), *message);
      in_records.push_back({texts[i], *message});
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, std::get<Colour>(rows[i].want));
      in_records.push_back({texts[i], probe(1, std::get<Colour>(rows[i].want))});
    }
  }
  expect_both_sources<Probe>(in_records);
  // A single name stands alone; two are joined by "or" (see the Role tests).
  auto solo = read_as<Solo>(Value("x"));
  ASSERT_FALSE(solo.has_value());
  EXPECT_EQ(solo.error().text(), "unknown variant `x`, expected `only`");
}

struct FoundRow {
  Value value;
  std::string_view found;
};

TEST(JsonRecord, FoundNamesWhatTheInputHeld) {
  const std::vector<FoundRow> rows = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(0), "integer `0`"},
      {Value(18446744073709551615u), "integer `18446744073709551615`"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "integer `-9223372036854775808`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(2.0), "floating point `2.0`"},
      {Value("a\"b\\c\n"), "string \"a\\\"b\\\\c\n\""},
      {Value(Array{Value(1)}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const FoundRow& row : rows) {
    SCOPED_TRACE(std::string(row.found));
    EXPECT_EQ(found(row.value), row.found);
  }
}

// A fault in text: its message and where the reader stood.
struct TextFault {
  std::string_view message;
  std::uint64_t line;
  std::uint64_t column;
};

struct SourcesRow {
  std::string_view json;
  std::variant<Probe, TextFault> from_text;
  // Empty where the text is no JSON value at all.
  std::optional<Outcome<Probe>> from_value;
};

// The points where the text and a value differ: repeated keys, surplus
// array elements, skipped values, and the position suffix.
TEST(JsonRecord, TextAndValueDifferAtTheirFourPoints) {
  const std::string deep_ok =
      R"({"port":1,"x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"colour":"red"})";
  const std::string deep_bad =
      R"({"port":1,"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"colour":"red"})";
  const std::vector<SourcesRow> rows = {
      {R"({"port":1,"colour":"red","port":2})", TextFault{"duplicate field `port`", 1, 32},
       probe(2, Colour::Red)},
      // Refused before the value is looked at.
      {R"({"port":1,"colour":"red","port":])", TextFault{"duplicate field `port`", 1, 32},
       std::nullopt},
      {R"({"x":1,"port":1,"x":[2],"colour":"red","x":{}})", probe(1, Colour::Red),
       probe(1, Colour::Red)},
      {R"([1,"red",0,false,"",[],null,null,null,4])", TextFault{"trailing characters", 1, 39},
       "invalid length 10, expected fewer elements in array"},
      {R"([1,"red",0,false,"",[],null,null,null,])", TextFault{"trailing comma", 1, 39},
       std::nullopt},
      {R"([1,"red",0,false,"",[],null,null,null] )", probe(1, Colour::Red), probe(1, Colour::Red)},
      // A skipped value must be well-formed JSON within the nesting limit.
      {R"({"port":1,"x":[1,},"colour":"red"})", TextFault{"expected value", 1, 18}, std::nullopt},
      {R"({"port":1,"x":"\q","colour":"red"})", TextFault{"invalid escape", 1, 17}, std::nullopt},
      {deep_ok, probe(1, Colour::Red), probe(1, Colour::Red)},
      {deep_bad, TextFault{"recursion limit exceeded", 1, 14 + 127}, std::nullopt},
      // Whitespace may surround the text; nothing else may follow it.
      {" \n{\"port\":1,\"colour\":\"red\"}\r\n\t ", probe(1, Colour::Red), probe(1, Colour::Red)},
      {"{\"port\":1,\"colour\":\"red\"}\n x", TextFault{"trailing characters", 2, 2}, std::nullopt},
      {"{\"colour\":\n\"red\"}", TextFault{"missing field `port`", 2, 6}, "missing field `port`"},
  };
  for (const SourcesRow& row : rows) {
    SCOPED_TRACE(std::string(row.json.substr(0, 60)));
    auto from_t = from_text<Probe>(row.json);
    if (const auto* fault = std::get_if<TextFault>(&row.from_text)) {
      ASSERT_FALSE(from_t.has_value()) << "got " << describe(*from_t);
      EXPECT_EQ(from_t.error().message(), fault->message);
      EXPECT_EQ(from_t.error().position(), (Position{fault->line, fault->column}));
    } else {
      ASSERT_TRUE(from_t.has_value()) << from_t.error().text();
      EXPECT_EQ(*from_t, std::get<Probe>(row.from_text));
    }
    if (row.from_value) {
      auto from_v = from_value<Probe>(parsed(row.json));
      expect_outcome(from_v, *row.from_value);
      if (!from_v) {
        EXPECT_FALSE(from_v.error().position().has_value());
      }
    } else {
      EXPECT_FALSE(parse(row.json).has_value());
    }
  }
}

TEST(JsonRecord, ErrorTextCarriesThePositionOnlyFromText) {
  constexpr std::string_view kText = R"({"colour":"red"})";
  auto from_t = from_text<Probe>(kText);
  ASSERT_FALSE(from_t.has_value());
  EXPECT_EQ(from_t.error().text(), "missing field `port` at line 1 column 16");
  auto from_v = from_value<Probe>(parsed(kText));
  ASSERT_FALSE(from_v.has_value());
  EXPECT_EQ(from_v.error().text(), "missing field `port`");
}

// A value's unknown member is never looked at, however deep it is.
TEST(JsonRecord, ValueSkipsUnknownMembersOfAnyDepth) {
  Value deep;
  for (int i = 0; i < 100'000; ++i) {
    Array a;
    a.push_back(std::move(deep));
    deep = Value(std::move(a));
  }
  // Built member by member: an initializer list would copy the deep value.
  Object object;
  object.push_back(Member{"port", Value(1)});
  object.push_back(Member{"deep", std::move(deep)});
  object.push_back(Member{"colour", Value("red")});
  auto got = from_value<Probe>(Value(std::move(object)));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, probe(1, Colour::Red));
}

// Each nested record, list and enumeration gives its nesting level back
// when it ends, so long lists of them read from text.
TEST(JsonRecord, NestedReadsInTextGiveTheirLevelBack) {
  std::string items;
  std::vector<Item> want;
  for (std::uint64_t i = 0; i < 300; ++i) {
    if (i) items += ',';
    switch (i % 3) {
      case 0:
        items += R"({"id":)" + std::to_string(i) + "}";
        break;
      case 1:
        items += "[" + std::to_string(i) + "]";
        break;
      case 2:
        items += "[" + std::to_string(i) + R"(,"x"])";
        break;
    }
    want.push_back(Item{i, i % 3 == 2 ? "x" : ""});
  }
  auto list = from_text<std::vector<Item>>("[" + items + "]");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(*list, want);

  std::string colours = "[";
  for (int i = 0; i < 300; ++i) colours += i ? R"(,{"blue":null})" : R"({"blue":null})";
  colours += "]";
  auto enums = from_text<std::vector<Colour>>(colours);
  ASSERT_TRUE(enums.has_value()) << enums.error().text();
  EXPECT_EQ(enums->size(), 300u);
}

// A text that the values read may keep (a frame body) is not copied: its
// plain strings point into it, a string with escapes is decoded beside it,
// and the payload keeps the text alive after the reader is gone.
TEST(JsonRecord, StringsOfAnOwnedTextStayWhereTheyLie) {
  const std::string text = R"({"port":1,"colour":"red","extra":["plain",{"esc\"aped":"a\nb"}]})";
  detail::Block block(static_cast<char*>(::operator new(text.size())));
  std::memcpy(block.get(), text.data(), text.size());
  const char* const begin = block.get();
  const char* const end = begin + text.size();
  const auto inside = [&](std::string_view s) { return s.data() >= begin && s.data() < end; };

  auto probe = detail::from_owned_text<record_test::Probe>(std::move(block), text.size());
  ASSERT_TRUE(probe.has_value()) << probe.error().text();
  const Array& extra = std::as_const(probe->extra).as_array();
  EXPECT_TRUE(inside(extra[0].as_string()));
  const Member& escaped = extra[1].as_object()[0];
  EXPECT_FALSE(inside(escaped.key.view()));
  EXPECT_FALSE(inside(escaped.value.as_string()));
  EXPECT_EQ(escaped.key.view(), "esc\"aped");
  EXPECT_EQ(escaped.value.as_string(), "a\nb");
  const Value kept = probe->extra;
  probe = std::unexpected(Error("gone"));  // the record goes; its copy keeps the text
  EXPECT_EQ(to_string(kept), R"(["plain",{"esc\"aped":"a\nb"}])");
}

TEST(JsonRecord, WritingFollowsTheFieldTable) {
  Probe p = probe(1, Colour::Green);
  p.offset = -5;
  p.flag = true;
  p.label = "a\"b\n";
  p.items = {Item{7, ""}};
  p.extra = Value(Object{Member{"b", Value(1)}, Member{"a", Value(Array{})}});
  constexpr std::string_view kWithoutTag =
      R"({"port":1,"colour":"green","offset":-5,"flag":true,"label":"a\"b\n",)"
      R"("items":[{"id":7,"name":""}],"extra":{"b":1,"a":[]},"note":null})";
  std::string out = ">";
  ASSERT_TRUE(to_text(p, out));
  EXPECT_EQ(out, ">" + std::string(kWithoutTag));
  auto value = to_value(p);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, parsed(kWithoutTag));

  p.note = 9;
  p.tag = Item{3, "t"};
  constexpr std::string_view kWithTag =
      R"({"port":1,"colour":"green","offset":-5,"flag":true,"label":"a\"b\n",)"
      R"("items":[{"id":7,"name":""}],"extra":{"b":1,"a":[]},"note":9,"tag":{"id":3,"name":"t"}})";
  out.clear();
  ASSERT_TRUE(to_text(p, out));
  EXPECT_EQ(out, kWithTag);
  value = to_value(p);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, parsed(kWithTag));

  // Both ways back give the record again.
  auto from_t = from_text<Probe>(out);
  ASSERT_TRUE(from_t.has_value()) << from_t.error().text();
  EXPECT_EQ(*from_t, p);
  auto from_v = from_value<Probe>(std::move(*value));
  ASSERT_TRUE(from_v.has_value()) << from_v.error().text();
  EXPECT_EQ(*from_v, p);
}

}  // namespace
}  // namespace qor::json::record_test
