// The frame records: check_hello and its error texts, Hello read from a
// payload value, Envelope read from and written to frame text.
#include "qor/frame.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/json/reader.hpp"
#include "qor/json/writer.hpp"

namespace qor {
namespace {

// Renders a record as JSON text for trace labels and failure messages. When to_text reports
// failure it returns a placeholder, so a message can still be printed.
template <class R>
std::string describe(const R& record) {
  std::string out;
  if (!json::to_text(record, out)) return "(not encodable)";
  return out;
}

// Parses text that a row expects to be valid JSON. On a parse failure it records a test failure
// carrying the text and the error, then returns a default Value so the caller can go on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().text();
  return v ? std::move(*v) : json::Value();
}

// One check_hello case: the received hello, the role the checker expects, and either no error or
// the exact error with its display and debug texts; both texts are empty in rows that must pass.
struct CheckRow {
  Hello hello;
  Role expected;
  std::optional<HandshakeError> error;
  std::string_view display;
  std::string_view debug;
};

TEST(CheckHello, VersionIsTestedBeforeRole) {
  using IV = HandshakeError::IncompatibleVersion;
  using UR = HandshakeError::UnexpectedRole;
  // The first row has both a too-low version and the wrong role, yet expects IncompatibleVersion,
  // which shows the version is tested first. Version 0 fails against the minimum 1, while 1, 2 and
  // the u32 maximum 4294967295 all pass, so no upper bound is expected.
  const std::vector<CheckRow> rows = {
      {{0, Role::Broker},
       Role::Brain,
       IV{0, 1},
       "peer protocol version 0 below minimum supported 1",
       "IncompatibleVersion { peer: 0, min_supported: 1 }"},
      {{0, Role::Brain},
       Role::Brain,
       IV{0, 1},
       "peer protocol version 0 below minimum supported 1",
       "IncompatibleVersion { peer: 0, min_supported: 1 }"},
      {{1, Role::Broker},
       Role::Brain,
       UR{Role::Brain, Role::Broker},
       "expected peer role Brain, got Broker",
       "UnexpectedRole { expected: Brain, got: Broker }"},
      {{4294967295u, Role::Brain},
       Role::Broker,
       UR{Role::Broker, Role::Brain},
       "expected peer role Broker, got Brain",
       "UnexpectedRole { expected: Broker, got: Brain }"},
      {{1, Role::Brain}, Role::Brain, std::nullopt, "", ""},
      {{2, Role::Brain}, Role::Brain, std::nullopt, "", ""},
      {{4294967295u, Role::Broker}, Role::Broker, std::nullopt, "", ""},
  };
  for (const CheckRow& row : rows) {
    // Names the hello and the expected role so a failing row can be told apart in the loop.
    SCOPED_TRACE(describe(row.hello) + " against " + debug_text(row.expected));
    auto got = check_hello(row.hello, row.expected);
    if (!row.error) {
      // The streamed got.error() is evaluated only when the expectation fails, that is, only when
      // got holds an error.
      EXPECT_TRUE(got.has_value()) << got.error().debug();
      continue;
    }
    // ASSERT ends the test here, because the lines below read got.error(), which needs got to hold
    // an error.
    ASSERT_FALSE(got.has_value());
    // The error values are compared apart from their texts, so a matching text on the wrong
    // variant or with wrong fields still fails.
    EXPECT_EQ(got.error(), *row.error) << got.error().debug();
    EXPECT_EQ(got.error().display(), row.display);
    EXPECT_EQ(got.error().debug(), row.debug);
  }
}

TEST(HelloRecord, BrainHelloIsWrittenInItsFixedForm) {
  // Hello::make fills in PROTOCOL_VERSION. The expected text below pins that value as 1, the field
  // order, and Role::Brain written as the lowercase string brain.
  const Hello hello = Hello::make(Role::Brain);
  EXPECT_EQ(hello, (Hello{PROTOCOL_VERSION, Role::Brain}));
  auto value = json::to_value(hello);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::to_string(*value), R"({"protocol_version":1,"role":"brain"})");
  // Reading the value back must give an equal Hello, so writing and reading agree on this form.
  auto back = json::from_value<Hello>(std::move(*value));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, hello);
}

// A payload text and what reading it must give: the Hello, or the exact error text.
struct HelloRow {
  std::string_view payload;
  std::variant<Hello, std::string_view> want;  // the hello or the error text
};

// A hello arrives as a payload: parsed into a value first, then read.
TEST(HelloRecord, ReadFromAPayloadValue) {
  const Hello brain1{1, Role::Brain};
  // The rows expect unknown fields to be skipped, field names matched by case, and an array form
  // of exactly two elements in field order. protocol_version must be an integer within u32. role
  // may be its lowercase name, or a map with a single key whose value is null.
  const std::vector<HelloRow> rows = {
      {R"({"protocol_version":1,"role":"brain","extra":[1,{"x":null}]})", brain1},
      {R"({"role":"brain"})", "missing field `protocol_version`"},
      {"{}", "missing field `protocol_version`"},
      {R"({"Protocol_Version":1,"role":"brain"})", "missing field `protocol_version`"},
      {R"([1,"brain"])", brain1},
      {"[1]", "invalid length 1, expected struct Hello with 2 elements"},
      {"[]", "invalid length 0, expected struct Hello with 2 elements"},
      {R"([1,"brain",3])", "invalid length 3, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Hello"},
      {"null", "invalid type: null, expected struct Hello"},
      {R"({"protocol_version":4294967295,"role":"broker"})", Hello{4294967295u, Role::Broker}},
      {R"({"protocol_version":4294967296,"role":"brain"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":-1,"role":"brain"})", "invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":1.5,"role":"brain"})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"protocol_version":true,"role":"brain"})", "invalid type: boolean `true`, expected u32"},
      {R"({"protocol_version":1,"role":"Brain"})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"role":{"brain":null}})", brain1},
      {R"({"protocol_version":1,"role":{"brain":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"protocol_version":1,"role":{}})", "invalid value: map, expected map with a single key"},
      {R"({"protocol_version":1,"role":{"broker":null,"brain":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"protocol_version":1,"role":1})", "invalid type: integer `1`, expected string or map"},
      // Within a payload a repeated key has one member with the last value.
      {R"({"protocol_version":0,"role":"brain","protocol_version":1})", brain1},
  };
  for (const HelloRow& row : rows) {
    SCOPED_TRACE(std::string(row.payload));
    // Because parse has already merged repeated keys, the last row reaches from_value with a
    // single protocol_version of 1. The envelope rows below read text directly, and there a
    // repeated envelope field is refused instead.
    auto got = json::from_value<Hello>(parsed(row.payload));
    // The alternative held in want decides the check: failure with this exact text, or success
    // with that Hello.
    if (const auto* text = std::get_if<std::string_view>(&row.want)) {
      // describe(*got) runs only when this assertion fails, which is when got holds a value.
      ASSERT_FALSE(got.has_value()) << "got " << describe(*got);
      EXPECT_EQ(got.error().text(), *text);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, std::get<Hello>(row.want)) << "got " << describe(*got);
    }
  }
}

// Builds an expected Envelope, copying kind into a string and moving the payload in.
Envelope envelope(std::uint32_t version, std::string_view kind, json::Value payload) {
  return Envelope{version, std::string(kind), std::move(payload)};
}

// An expected read failure: the bare message, plus the line and column the error must report.
struct Fault {
  std::string_view message;
  std::uint64_t line;
  std::uint64_t column;
};

struct EnvelopeRow {
  std::string text;
  std::variant<Envelope, Fault> want;
};

// Concatenates n copies of piece; used below to build deeply nested or unclosed array text.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(EnvelopeRecord, ReadFromFrameText) {
  // An envelope opened up to its payload value, so a row can append any payload and then the
  // closing brace.
  constexpr std::string_view kHead = R"({"protocol_version":1,"kind":"x","payload":)";
  // Columns count from 1 and point at the last character read when the error was found. The
  // missing kind is reported at 22, the closing brace of that 22-character text, and the duplicate
  // at 56, the colon after the second protocol_version key. The empty text is reported at column
  // 0, before any character. In the depth rows, kHead.size() + 127 is the column of the 127th '[',
  // the one that would open level 128. The last row's 32 is the length of its head, so even a
  // skipped unknown field is held to the same limit.
  const std::vector<EnvelopeRow> rows = {
      {R"({"protocol_version":7,"kind":"x"})", envelope(7, "x", nullptr)},
      {R"({"protocol_version":1,"kind":"","payload":null})", envelope(1, "", nullptr)},
      {R"({"payload":{"b":1,"a":2},"kind":"k","protocol_version":1})",
       envelope(1, "k", json::Object{{"b", 1}, {"a", 2}})},
      // Inside the payload a repeated key keeps its last value.
      {std::string(kHead) + R"({"a":1,"b":0,"a":2}})",
       envelope(1, "x", json::Object{{"a", 2}, {"b", 0}})},
      {R"([1,"x"])", envelope(1, "x", nullptr)},
      {" [1,\"x\",[2]]\n", envelope(1, "x", json::Array{json::Value(2)})},
      // Among the envelope's own keys a repeated field is refused.
      {R"({"protocol_version":0,"kind":"hello","protocol_version":1,"payload":null})",
       Fault{"duplicate field `protocol_version`", 1, 56}},
      {R"({"protocol_version":1})", Fault{"missing field `kind`", 1, 22}},
      {R"({"kind":"x"})", Fault{"missing field `protocol_version`", 1, 12}},
      {R"({"protocol_version":-1,"kind":"x"})",
       Fault{"invalid value: integer `-1`, expected u32", 1, 22}},
      {R"({"protocol_version":1,"kind":null})",
       Fault{"invalid type: null, expected a string", 1, 33}},
      {"[1]", Fault{"invalid length 1, expected struct Envelope with 3 elements", 1, 2}},
      {R"([1,"x",null,4])", Fault{"trailing characters", 1, 13}},
      {R"("hello")", Fault{R"(invalid type: string "hello", expected struct Envelope)", 1, 7}},
      {"", Fault{"EOF while parsing a value", 1, 0}},
      {R"({"protocol_version":1,"kind":"x"} {})", Fault{"trailing characters", 1, 35}},
      // The envelope is level 1, so its payload may nest 126 more.
      {std::string(kHead) + repeated("[", 126) + repeated("]", 126) + "}",
       envelope(1, "x", parsed(repeated("[", 126) + repeated("]", 126)))},
      {std::string(kHead) + repeated("[", 127) + repeated("]", 127) + "}",
       Fault{"recursion limit exceeded", 1, kHead.size() + 127}},
      // Hostile bodies: no stack overflow, the same clear error.
      {std::string(kHead) + repeated("[", 1'000'000),
       Fault{"recursion limit exceeded", 1, kHead.size() + 127}},
      {R"({"protocol_version":1,"unknown":)" + repeated("[", 1'000'000),
       Fault{"recursion limit exceeded", 1, 32 + 127}},
  };
  // Only the first 80 characters go into the trace, since two rows are a million characters long.
  for (const EnvelopeRow& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 80));
    auto got = json::from_text<Envelope>(row.text);
    if (const auto* fault = std::get_if<Fault>(&row.want)) {
      ASSERT_FALSE(got.has_value()) << "got " << describe(*got);
      EXPECT_EQ(got.error().message(), fault->message);
      // The position is compared apart from the message, because message() is the bare text while
      // text() adds the position, as the next test shows.
      EXPECT_EQ(got.error().position(), (json::Position{fault->line, fault->column}));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, std::get<Envelope>(row.want)) << "got " << describe(*got);
    }
  }
}

TEST(EnvelopeRecord, ErrorTextEndsWithThePosition) {
  auto got = json::from_text<Envelope>(
      R"({"protocol_version":0,"kind":"hello","protocol_version":1,"payload":null})");
  ASSERT_FALSE(got.has_value());
  // text() is the message followed by " at line L column C".
  EXPECT_EQ(got.error().text(), "duplicate field `protocol_version` at line 1 column 56");
}

// A "hello" frame without payload carries null, which is no Hello.
TEST(EnvelopeRecord, HelloFrameWithoutPayloadIsNoHello) {
  auto env = json::from_text<Envelope>(R"({"protocol_version":1,"kind":"hello"})");
  ASSERT_TRUE(env.has_value()) << env.error().text();
  // The null payload then fails as a Hello with the same type error the "null" payload row above
  // expects.
  auto hello = json::from_value<Hello>(std::move(env->payload));
  ASSERT_FALSE(hello.has_value());
  EXPECT_EQ(hello.error().text(), "invalid type: null, expected struct Hello");
}

// An envelope and the exact text it must be written as.
struct WriteRow {
  Envelope envelope;
  std::string_view written;
};

TEST(EnvelopeRecord, WrittenWithAllThreeFieldsInOrder) {
  // The Hello is turned into a value before the table is built, so the last row can move it into
  // its Envelope.
  auto hello = json::to_value(Hello::make(Role::Brain));
  ASSERT_TRUE(hello.has_value());
  const std::vector<WriteRow> rows = {
      {Envelope::make("x", nullptr), R"({"protocol_version":1,"kind":"x","payload":null})"},
      {Envelope::make("x", json::Object{{"b", 1}, {"a", 2}}),
       R"({"protocol_version":1,"kind":"x","payload":{"b":1,"a":2}})"},
      {Envelope::make("net-stream-open", json::Object{{"conn_id", 1}}),
       R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}})"},
      {Envelope::make("hello", std::move(*hello)),
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})"},
  };
  // Each row is written and compared with its text, then read back and compared with the original.
  // This also shows payload members keep their given order, b before a.
  for (const WriteRow& row : rows) {
    SCOPED_TRACE(std::string(row.written));
    std::string out;
    ASSERT_TRUE(json::to_text(row.envelope, out));
    EXPECT_EQ(out, row.written);
    auto back = json::from_text<Envelope>(out);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, row.envelope);
  }
  // Pins the hello frame at 85 bytes, so any change to its written form, such as spacing or field
  // names, shows here too.
  EXPECT_EQ(rows[3].written.size(), 85u);
}

}  // namespace
}  // namespace qor
