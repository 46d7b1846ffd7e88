#include "qor/json/value.hpp"

namespace qor::json {
namespace {

bool has_children(const Value& v) noexcept {
  return (v.type() == Value::Type::Array && !v.as_array().empty()) ||
         (v.type() == Value::Type::Object && !v.as_object().empty());
}

}  // namespace

Value::~Value() {
  // Take nested containers apart on an explicit stack, so that destroying a
  // deep value never recurses deeper than one level.
  if (!has_children(*this)) return;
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

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace qor::json
