// is_json: an independent recogniser of the JSON text the reader accepts,
// written from the grammar rather than from the reader, for differential
// checks. It builds nothing and reports only yes or no.
//
// What it accepts: one value between optional whitespace (space, tab, line
// feed, carriage return); at most 127 nested arrays and objects; strings of
// well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF)
// without raw control characters, whose \u escapes pair a leading surrogate
// with a trailing one and have no lone surrogate; numbers as the grammar
// writes them, whose value is finite as a double (an integer that fits 64
// bits, signed or not, is always accepted; below the double range a number
// is zero, not an error).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qor::fuzz {

class JsonGrammar {
 public:
  explicit JsonGrammar(std::string_view text) : s_(text) {}

  bool document() {
    ws();
    if (!value(0)) return false;
    ws();
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 127;

  bool more() const { return i_ < s_.size(); }
  unsigned char at() const { return static_cast<unsigned char>(s_[i_]); }
  bool eat(char c) {
    if (more() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void ws() {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(int depth) {
    if (!more()) return false;
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    ws();
    if (eat(']')) return true;
    for (;;) {
      ws();
      if (!value(depth)) return false;
      ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    ws();
    if (eat('}')) return true;
    for (;;) {
      ws();
      if (!more() || s_[i_] != '"' || !string()) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (!value(depth)) return false;
      ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool hex4(unsigned& out) {
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  // One UTF-8 sequence starting with a byte >= 0x80, by code point range.
  bool utf8() {
    const unsigned char lead = at();
    int extra;
    unsigned cp;
    if (lead >= 0xC0 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return false;
    }
    ++i_;
    for (int k = 0; k < extra; ++k) {
      if (!more() || (at() & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (at() & 0x3F);
      ++i_;
    }
    static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra]) return false;              // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogate
    return cp <= 0x10FFFF;
  }

  bool string() {
    ++i_;  // opening quote
    for (;;) {
      if (!more()) return false;
      const unsigned char c = at();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      ++i_;
      if (c != '\\') continue;
      if (!more()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        unsigned u;
        if (!hex4(u)) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
          unsigned trail;
          if (!eat('\\') || !eat('u') || !hex4(trail)) return false;
          if (trail < 0xDC00 || trail > 0xDFFF) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
  }

  bool digits() {
    const std::size_t from = i_;
    while (more() && at() >= '0' && at() <= '9') ++i_;
    return i_ != from;
  }

  bool number() {
    const std::size_t start = i_;
    eat('-');
    if (!more()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (eat('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (more() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    const std::string token(s_.substr(start, i_ - start));
    if (integer && fits_64_bits(token)) return true;
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  // An integer token in -2^63 .. 2^64-1.
  static bool fits_64_bits(const std::string& token) {
    const bool negative = token[0] == '-';
    const std::string digits = token.substr(negative ? 1 : 0);
    const std::string limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

inline bool is_json(std::string_view text) { return JsonGrammar(text).document(); }

}  // namespace qor::fuzz
