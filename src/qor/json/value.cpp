#include "qor/json/value.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

namespace qor::json {
namespace {

bool has_children(const Value& v) noexcept {
  return (v.type() == Value::Type::Array && !v.as_array().empty()) ||
         (v.type() == Value::Type::Object && !v.as_object().empty());
}

// How deep destruction has recursed on this thread. Up to kRecursionLimit
// levels a container simply destroys its children (no allocation, the common
// case); below that, the explicit stack takes over.
thread_local int destroy_depth = 0;
constexpr int kRecursionLimit = 64;

}  // namespace

void Value::release_container() noexcept {
  if (has_children(*this)) {
    if (destroy_depth < kRecursionLimit) {
      ++destroy_depth;
      destroy_container();  // the children go here, one level deeper
      --destroy_depth;
      return;
    }
    unnest();
  }
  destroy_container();
}

void Value::destroy_container() noexcept {
  if (type_ == Type::Array) {
    a_.~Array();
  } else {
    o_.~Object();
  }
  type_ = Type::Null;
}

void Value::wrong_type() { throw std::logic_error("json::Value: wrong type"); }

void Value::unnest() noexcept {
  // Take nested containers apart on an explicit stack, so that destroying a
  // deep value never recurses deeper than one level more.
  std::vector<Value> stack;
  auto drain = [&stack](Value& v) {
    if (v.type() == Type::Array) {
      for (auto& child : v.as_array())
        if (has_children(child)) stack.push_back(std::move(child));
    } else if (v.type() == Type::Object) {
      for (auto& member : v.as_object())
        if (has_children(member.value)) stack.push_back(std::move(member.value));
    }
  };
  drain(*this);
  while (!stack.empty()) {
    Value v = std::move(stack.back());
    stack.pop_back();
    drain(v);
  }  // each popped v now holds only leaves or emptied containers
}

const Value* Value::find(std::string_view key) const noexcept {
  if (type() != Type::Object) return nullptr;
  for (const auto& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

Value::Value(const Value& other) {
  // Containers are sized first and their elements filled in later, from the
  // stack; the element addresses stay put because nothing grows them again.
  std::vector<std::pair<const Value*, Value*>> stack{{&other, this}};
  while (!stack.empty()) {
    const auto [from, to] = stack.back();
    stack.pop_back();
    switch (from->type()) {
      case Type::Array: {
        const Array& source = from->as_array();
        *to = Value(Array(source.size()));
        Array& target = to->as_array();
        for (std::size_t i = 0; i < source.size(); ++i) stack.emplace_back(&source[i], &target[i]);
        break;
      }
      case Type::Object: {
        const Object& source = from->as_object();
        Object target;
        target.reserve(source.size());
        for (const Member& m : source) target.push_back(Member{m.key, Value()});
        *to = Value(std::move(target));
        Object& placed = to->as_object();
        for (std::size_t i = 0; i < source.size(); ++i)
          stack.emplace_back(&source[i].value, &placed[i].value);
        break;
      }
      case Type::String:
        *to = Value(from->s_);
        break;
      default:
        to->copy_scalar(*from);  // a scalar: nothing nested
        to->type_ = from->type_;
        break;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> stack{{&a, &b}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Value::Type::Array: {
        const Array& xs = x->as_array();
        const Array& ys = y->as_array();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) stack.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Value::Type::Object: {
        const Object& xs = x->as_object();
        const Object& ys = y->as_object();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          if (xs[i].key != ys[i].key) return false;
          stack.emplace_back(&xs[i].value, &ys[i].value);
        }
        break;
      }
      case Value::Type::Null:
        break;
      case Value::Type::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Value::Type::UInt:
        if (x->as_uint() != y->as_uint()) return false;
        break;
      case Value::Type::Int:
        if (x->as_int() != y->as_int()) return false;
        break;
      case Value::Type::Double:
        if (x->as_double() != y->as_double()) return false;
        break;
      case Value::Type::String:
        if (x->as_string() != y->as_string()) return false;
        break;
    }
  }
  return true;
}

}  // namespace qor::json
