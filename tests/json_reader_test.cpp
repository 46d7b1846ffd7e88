// The JSON text reader: every syntax error with its exact message and
// position, number kinds, and string decoding.
#include "qor/json/reader.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qor::json {

namespace {

using namespace std::string_view_literals;

struct SyntaxRow {
  std::string_view input;
  std::string_view message;
  std::uint64_t line;
  std::uint64_t column;
};

// Returns `open` repeated `depth` times. A depth of zero or less gives an empty string;
// nested("[", 3) is "[[[".
std::string nested(std::string_view open, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  return out;
}

// One row per way text can be malformed. The column is the byte offset in
// its line at which the reader stood: past the byte it had just consumed, or
// past the byte it was looking at.
TEST(JsonReader, SyntaxErrorsGiveExactMessageAndPosition) {
  // 128 opening brackets: the reader fails at column 128, on reaching the 128th level, before it
  // can reach the end of the input.
  const std::string deep_arrays = nested("[", 128);
  // Each level is the 5 bytes `{"a":`. The expected column 5*127+1 = 636 lies just past the `{` of
  // the 128th level.
  const std::string deep_objects = nested("{\"a\":", 128);
  // Rows hold string_views into deep_arrays and deep_objects, so those two strings must be
  // declared first and outlive the table.
  const std::vector<SyntaxRow> rows = {
      {"", "EOF while parsing a value", 1, 0},
      {" \t\r\n ", "EOF while parsing a value", 2, 1},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"nul", "EOF while parsing a value", 1, 3},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\ud800", "EOF while parsing a string", 1, 7},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"nulL", "expected ident", 1, 4},
      {"trUe", "expected ident", 1, 3},
      {"x", "expected value", 1, 1},
      {"[}", "expected value", 1, 2},
      {"+1", "expected value", 1, 1},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12g4\"", "invalid escape", 1, 6},
      {"01", "invalid number", 1, 2},
      {"-x", "invalid number", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"-0.00001e314", "number out of range", 1, 12},
      // Raw bytes that are not well-formed UTF-8: a lone continuation byte,
      // overlong forms, a surrogate, beyond U+10FFFF, a truncated sequence.
      {"\"\x80\"", "invalid unicode code point", 1, 2},
      {"\"\xc0\x80\"", "invalid unicode code point", 1, 2},
      {"\"\xe0\x80\x80\"", "invalid unicode code point", 1, 2},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 2},
      {"\"\xe2\x82\"", "invalid unicode code point", 1, 2},
      {"\"\xf8\x88\x80\x80\x80\"", "invalid unicode code point", 1, 2},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\0\""sv, "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2}", "key must be a string", 1, 8},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"1 2", "trailing characters", 1, 3},
      {"1\0"sv, "trailing characters", 1, 2},
      {"{}}", "trailing characters", 1, 3},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      {deep_arrays, "recursion limit exceeded", 1, 128},
      {deep_objects, "recursion limit exceeded", 1, 5 * 127 + 1},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
  };
  for (const SyntaxRow& row : rows) {
    // The trace is cut to 40 bytes so the deep rows, hundreds of bytes long, do not flood the
    // failure output.
    SCOPED_TRACE(::testing::Message() << '"' << row.input.substr(0, 40) << '"');
    auto got = parse(row.input);
    // ASSERT stops the test at the first row that wrongly parses, so error() is never called on a
    // success.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), row.message);
    // The extra parentheses keep the brace initializer's comma from splitting the macro arguments.
    EXPECT_EQ(got.error().position(), (Position{row.line, row.column}));
  }
}

// text() is the message followed by " at line L column C", with the same numbers that position()
// gives.
TEST(JsonReader, ErrorTextEndsWithThePosition) {
  auto empty = parse("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");

  // The second line is " 2 3]". The reader stands past the `3` it was looking at, which is column
  // 4.
  auto second_line = parse("[1,\n 2 3]");
  ASSERT_FALSE(second_line.has_value());
  EXPECT_EQ(second_line.error().text(), "expected `,` or `]` at line 2 column 4");
}

// `want` fixes both the numeric kind and the value the text must produce.
struct NumberRow {
  std::string_view input;
  Value want;
};

// The kind is part of the value: an integer kind for a plain integer that
// fits one, a double for everything else.
TEST(JsonReader, NumbersTakeTheirKindFromTheText) {
  // Non-negative integers up to 2^64-1 give an unsigned kind, and negative ones down to the int64
  // minimum give a signed kind. One step past either bound gives a double. Underflow such as
  // 1e-400 reads as 0.0, while overflow such as 1e400 is an error.
  const std::vector<NumberRow> rows = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"25e-1", Value(2.5)},
      {"0.1", Value(0.1)},
      {"1e-310", Value(1e-310)},
      {"1e-400", Value(0.0)},
      {"0.00001e-320", Value(0.0)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
  };
  for (const NumberRow& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    auto got = parse(row.input);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The kind is compared on its own, so a right number of the wrong kind still fails.
    EXPECT_EQ(got->type(), row.want.type());
    EXPECT_EQ(*got, row.want);
  }
}

// A negative zero has no integer kind that keeps its sign, so even "-0" must come back as a
// double.
TEST(JsonReader, NegativeZeroIsADouble) {
  for (const std::string_view text : {"-0"sv, "-0.0"sv, "-1e-400"sv}) {
    SCOPED_TRACE(std::string(text));
    auto got = parse(text);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->type(), Value::Type::Double);
    EXPECT_EQ(got->as_double(), 0.0);
    // 0.0 == -0.0 is true, so only signbit shows that the sign survived.
    EXPECT_TRUE(std::signbit(got->as_double()));
  }
}

struct StringRow {
  std::string_view input;
  std::string_view want;
};

TEST(JsonReader, StringsDecodeEscapesAndKeepRawUtf8) {
  const std::vector<StringRow> rows = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", "\0"sv},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\x7f\xf0\x9f\x98\x80\"", "\xc3\xa9\x7f\xf0\x9f\x98\x80"},
      {R"("a\nb" )", "a\nb"},
  };
  for (const StringRow& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    auto got = parse(row.input);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->type(), Value::Type::String);
    EXPECT_EQ(got->as_string(), row.want);
  }
}

// Long strings are scanned in wide blocks: whatever ends a plain run must
// be seen at every offset of a block, and in the bytes after the last one.
TEST(JsonReader, LongStringsSeeEveryStopWhereverItStands) {
  // Every insertion offset from 0 to 299 is tried, so a stop byte lands at each position of a
  // block and also after the last full block.
  const std::string plain(300, 'x');
  for (std::size_t at = 0; at < plain.size(); ++at) {
    SCOPED_TRACE("offset " + std::to_string(at));
    // Builds the quoted string with `piece` inserted after the first `at` plain bytes.
    const auto with = [&](std::string_view piece) {
      return '"' + plain.substr(0, at) + std::string(piece) + plain.substr(at) + '"';
    };
    auto escaped = parse(with(R"(\n)"));
    ASSERT_TRUE(escaped.has_value()) << escaped.error().text();
    EXPECT_EQ(escaped->as_string(), plain.substr(0, at) + '\n' + plain.substr(at));
    auto utf8 = parse(with("\xc3\xa9"));
    ASSERT_TRUE(utf8.has_value()) << utf8.error().text();
    // The two-byte sequence for é is kept raw, so the decoded string grows by exactly 2.
    EXPECT_EQ(utf8->as_string().size(), plain.size() + 2);
    // For example, at 0 the reader has consumed the quote and then the bad byte, so it stands at
    // column 2.
    const std::uint64_t column = at + 2;  // just past the bad byte, after the quote
    for (const auto& [piece, message] :
         {std::pair{"\x01"sv, "control character (\\u0000-\\u001F) found while parsing a string"sv},
          std::pair{"\xff"sv, "invalid unicode code point"sv}}) {
      // A control byte and a byte that cannot start UTF-8 must each be caught at the same column
      // as the escape case would be found.
      auto bad = parse(with(piece));
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().message(), message);
      EXPECT_EQ(bad.error().position(), (Position{1, column}));
    }
  }
}

// A thread's readers reuse one scratch space: what a failed parse left on
// it must not reach the next parse, and a reader made while another is
// active must not share it.
TEST(JsonReader, ReadersOnOneThreadDoNotShareLeftovers) {
  // This input fails deep inside nested containers and an unfinished string, which leaves the
  // shared scratch space partly filled.
  ASSERT_FALSE(parse(R"([1,{"a":[2,3,{"b":"\u00e9")").has_value());
  // This parse must yield only its own containers and string, with nothing left over from the
  // failed one.
  auto after = parse(R"([{"c":[4]},"\n"])");
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(*after, Value(Array{Value(Object{Member{"c", Value(Array{Value(4)})}}), Value("\n")}));

  // `outer` is created before the other parse runs and is read after it, so two readers are alive
  // on this thread at the same time.
  detail::TextReader outer(R"({"outer":[1,2]})");
  auto inner = parse(R"({"inner":[3]})");
  auto read = outer.parse_value();
  // Both results are checked together. Each must hold only its own members, which shows the two
  // readers kept separate scratch space.
  ASSERT_TRUE(inner.has_value() && read.has_value());
  EXPECT_EQ(*inner, Value(Object{Member{"inner", Value(Array{Value(3)})}}));
  EXPECT_EQ(*read, Value(Object{Member{"outer", Value(Array{Value(1), Value(2)})}}));
}

TEST(JsonReader, WhitespaceAroundTheValueAndInsideContainers) {
  // Spaces, tabs, CR and LF are accepted before and after the top-level value and around every
  // token inside containers.
  auto got = parse(" \t\r\n[ true ,\n false , null , { \"k\" : \"v\" } ] \r\n\t ");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, Value(Array{Value(true), Value(false), Value(),
                              Value(Object{Member{"k", Value("v")}})}));
}

}  // namespace
}  // namespace qor::json
