// The compact JSON writer: escapes, number forms, and the shape of the
// output.
#include "qor/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "qor/json/reader.hpp"

namespace qor::json {
namespace {

using namespace std::string_view_literals;

struct EscapeRow {
  std::string_view text;
  std::string_view written;
};

// Exactly these characters are escaped; everything else, U+007F and all of
// non-ASCII included, goes out as its own bytes.
TEST(JsonWriter, StringsEscapeExactlyQuoteBackslashAndControls) {
  const std::vector<EscapeRow> rows = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0"sv, R"("\u0000")"},
      {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
      {"a\x7f"
       "b",
       "\"a\x7f"
       "b\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"x\"y\\z\n", R"("x\"y\\z\n")"},
  };
  for (const EscapeRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << '"' << row.written << '"');
    EXPECT_EQ(to_string(Value(row.text)), row.written);
  }
}

TEST(JsonWriter, KeysAreEscapedLikeStrings) {
  const Value v(Object{Member{"a\"b\x01", Value(1)}});
  EXPECT_EQ(to_string(v), R"({"a\"b\u0001":1})");
}

TEST(JsonWriter, OutputIsCompactAndKeepsMemberOrder) {
  const Value v(Object{
      Member{"z", Value(Array{Value(1), Value(-2), Value(2.5), Value(true), Value(false), Value(),
                              Value("s")})},
      Member{"a", Value(Object{})},
      Member{"m", Value(Array{Value(Array{}), Value(Object{Member{"k", Value()}})})},
  });
  EXPECT_EQ(to_string(v), R"({"z":[1,-2,2.5,true,false,null,"s"],"a":{},"m":[[],{"k":null}]})");
}

struct NumberRow {
  Value value;
  std::string_view written;
};

TEST(JsonWriter, NumbersInDecimalAndDoublesRecognisable) {
  const std::vector<NumberRow> rows = {
      {Value(0), "0"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(2.0), "2.0"},
      {Value(-0.0), "-0.0"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(1e300), "1e+300"},
      {Value(18446744073709551616.0), "18446744073709551616.0"},
      {Value(1.2345678901234568e29), "1.2345678901234568e+29"},
      // JSON has no form for these.
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const NumberRow& row : rows) {
    SCOPED_TRACE(std::string(row.written));
    EXPECT_EQ(to_string(row.value), row.written);
  }
}

// A double written by us reads back as a double of the same value, never
// as an integer.
TEST(JsonWriter, DoublesReadBackAsTheSameDouble) {
  for (const double d : {2.0, -0.0, 1e16, 123456789.0, 5e-324, 1.7976931348623157e308}) {
    SCOPED_TRACE(d);
    auto back = parse(to_string(Value(d)));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    ASSERT_EQ(back->type(), Value::Type::Double);
    EXPECT_EQ(back->as_double(), d);
  }
}

// What the reader decoded, the writer puts back in its one compact form.
TEST(JsonWriter, ReadThenWriteGivesTheCompactForm) {
  auto v = parse(" { \"a\\u0062\" : [ 1 , -0 , 1E2 , \"\\u00e9\\/\\u001F\" ] } ");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(to_string(*v), "{\"ab\":[1,-0.0,100.0,\"\xc3\xa9/\\u001f\"]}");
}

TEST(JsonWriter, WriteAppendsToTheBuffer) {
  std::string out = "prefix:";
  write(Value(Array{Value(1)}), out);
  EXPECT_EQ(out, "prefix:[1]");
}

}  // namespace
}  // namespace qor::json
