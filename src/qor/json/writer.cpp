/*
 * Turns a Value tree into compact JSON text appended to a caller's string. write walks the tree
 * with an explicit stack of Frames: each pass either writes the pending value `v` (scalars
 * directly, containers by opening a bracket and pushing a frame) or advances the top frame to its
 * next element or member, closing and popping it once all are written. Strings go through kEscape,
 * which lets unescaped runs be copied with one append.
 */
#include "qor/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace qor::json {
namespace {

// 0: copied as is; otherwise the character after the backslash ('u' for the
// \u00xx form).
constexpr std::array<char, 256> kEscape = [] {
  // Zero-initialised, so every byte not set below, 0x7F and non-ASCII included, stays 0 and is
  // copied as is.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <class N>
void write_number(N n, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// One step of the explicit-stack walk: a container and how far it got.
struct Frame {
  const Value* container;
  std::size_t next;
};

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* run = text.data();
  const char* end = text.data() + text.size();
  // `run` marks the first byte not yet copied; an escape flushes run..p, writes the escape and
  // moves `run` past p.
  for (const char* p = run; p != end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_uint(std::uint64_t n, std::string& out) { write_number(n, out); }
void write_int(std::int64_t n, std::string& out) { write_number(n, out); }

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  // Keep a whole double recognisable as one when read back.
  if (std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)).find_first_of(".e") ==
      std::string_view::npos)
    out.append(".0");
}

void write(const Value& value, std::string& out) {
  // Iterative, so that writing a deep value never recurses.
  std::vector<Frame> stack;
  const Value* v = &value;
  for (;;) {
    if (v) {
      switch (v->type()) {
        case Value::Type::Null:
          out.append("null");
          break;
        case Value::Type::Bool:
          out.append(v->as_bool() ? "true" : "false");
          break;
        case Value::Type::UInt:
          write_uint(v->as_uint(), out);
          break;
        case Value::Type::Int:
          write_int(v->as_int(), out);
          break;
        case Value::Type::Double:
          write_double(v->as_double(), out);
          break;
        case Value::Type::String:
          write_string(v->as_string(), out);
          break;
        case Value::Type::Array:
          out.push_back('[');
          stack.push_back({v, 0});
          break;
        case Value::Type::Object:
          out.push_back('{');
          stack.push_back({v, 0});
          break;
      }
      // Cleared so the next pass advances the top frame rather than writing this value again.
      v = nullptr;
    }
    if (stack.empty()) return;
    // Re-fetched on every pass, since pushing a frame may reallocate the vector and move it.
    Frame& top = stack.back();
    if (top.container->type() == Value::Type::Array) {
      const Array& a = top.container->as_array();
      if (top.next == a.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      // A comma goes before every element but the first, so an empty array yields "[]".
      if (top.next != 0) out.push_back(',');
      v = &a[top.next++];
    } else {
      const Object& o = top.container->as_object();
      if (top.next == o.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.next != 0) out.push_back(',');
      const Member& m = o[top.next++];
      write_string(m.key.view(), out);
      out.push_back(':');
      v = &m.value;
    }
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace qor::json
