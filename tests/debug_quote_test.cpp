#include "qor/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using namespace std::string_view_literals;

// One table row: what names the case in the trace, text is the input, and quoted is the exact
// expected output, surrounding quotes included.
struct QuoteCase {
  const char* what;
  std::string_view text;
  std::string_view quoted;
};

// The sv literals keep embedded NUL bytes, which a plain const char* would cut off. The "\0001"
// row is NUL then '1', because an octal escape stops after three digits. The variation-selector
// row uses an ordinary literal so its expected text can hold the heart character itself next to
// the escaped selector.
constexpr QuoteCase QUOTE_CASES[] = {
    {"empty", ""sv, R"("")"sv},
    {"plain ASCII with space", "net-stream-open x"sv, R"("net-stream-open x")"sv},
    {"double quote and backslash", R"(a"b\c)"sv, R"("a\"b\\c")"sv},
    {"tab, carriage return, line feed", "a\tb\rc\nd"sv, R"("a\tb\rc\nd")"sv},
    {"NUL", "a\0b"sv, R"("a\0b")"sv},
    {"NUL before a digit stays \\0", "\0001"sv /* octal 000, then '1' */, R"("\01")"sv},
    {"other C0 control", "\x01\x1b\x1f"sv, R"("\u{1}\u{1b}\u{1f}")"sv},
    {"DEL", "\x7f"sv, R"("\u{7f}")"sv},
    {"C1 control U+0085", "\u0085"sv, R"("\u{85}")"sv},
    {"single quote stands", "it's"sv, R"("it's")"sv},
    {"Latin letter stands", "é"sv, R"("é")"sv},
    {"CJK and emoji stand", "漢字😀"sv, R"("漢字😀")"sv},
    {"combining acute accent U+0301", "e\u0301"sv, R"("e\u{301}")"sv},
    {"combining mark alone", "\u0300"sv, R"("\u{300}")"sv},
    {"variation selector (grapheme extend)", "\u2764\uFE0F"sv, "\"\u2764\\u{fe0f}\""sv},
    {"zero width space U+200B (format)", "a\u200Bb"sv, R"("a\u{200b}b")"sv},
    {"zero width joiner U+200D", "\u200D"sv, R"("\u{200d}")"sv},
    {"byte order mark U+FEFF", "\uFEFF"sv, R"("\u{feff}")"sv},
    {"soft hyphen U+00AD", "\u00AD"sv, R"("\u{ad}")"sv},
    {"no-break space U+00A0", "a\u00A0b"sv, R"("a\u{a0}b")"sv},
    {"ideographic space U+3000", "\u3000"sv, R"("\u{3000}")"sv},
    {"line and paragraph separators", "\u2028\u2029"sv, R"("\u{2028}\u{2029}")"sv},
    {"private use U+E000", "\uE000"sv, R"("\u{e000}")"sv},
    {"supplementary private use U+10FFFD", "\U0010FFFD"sv, R"("\u{10fffd}")"sv},
    {"unassigned U+0378", "\u0378"sv, R"("\u{378}")"sv},
    {"noncharacter U+FFFF", "\xEF\xBF\xBF"sv, R"("\u{ffff}")"sv},
    {"lone continuation byte", "a\x80z"sv, R"("a\x80z")"sv},
    {"invalid lead bytes", "\xff\xfe"sv, R"("\xff\xfe")"sv},
    {"truncated sequence at the end", "a\xe2\x82"sv, R"("a\xe2\x82")"sv},
    {"truncated sequence before ASCII", "\xe2\x82z"sv, R"("\xe2\x82z")"sv},
    {"overlong encoding of slash", "\xc0\xaf"sv, R"("\xc0\xaf")"sv},
    {"encoded surrogate U+D800", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
    {"invalid byte then valid character", "\xff\xc3\xa9"sv, R"("\xffé")"sv},
};

TEST(DebugQuoteTest, QuotesAndEscapes) {
  for (const auto& row : QUOTE_CASES) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(qor::debug_quote(row.text), row.quoted);
  }
}

}  // namespace
