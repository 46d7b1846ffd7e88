#include "qor/json/value.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "qor/json/document.hpp"

namespace qor::json {
namespace detail {

void too_long() { throw std::length_error("json::Value: longer than 2^32 - 1"); }
void read_only() { throw std::logic_error("json::Value: a document's content is read-only"); }

}  // namespace detail

namespace {

// How deep destruction has recursed on this thread. Up to kRecursionLimit
// levels a container simply destroys its children (the common case); below
// that, release_deep() takes over.
thread_local int destroy_depth = 0;
constexpr int kRecursionLimit = 64;

}  // namespace

// ---- String -----------------------------------------------------------------

void String::assign(std::string_view s) {
  if (s.size() > detail::kMaxSize) detail::too_long();
  if (s.empty()) return;
  if (s.size() <= kInlineMax) {
    storage_ = detail::Storage::Inline;
    small_ = static_cast<std::uint8_t>(s.size());
    // The bytes of a standard-layout object, written as characters.
    std::memcpy(reinterpret_cast<char*>(this) + kInlineAt, s.data(), s.size());
    return;
  }
  char* copy = static_cast<char*>(::operator new(s.size()));
  std::memcpy(copy, s.data(), s.size());
  data_ = copy;
  size_ = static_cast<std::uint32_t>(s.size());
}

String::String(const String& other) {
  if (other.storage_ == detail::Storage::Static || other.storage_ == detail::Storage::Inline) {
    copy_fields(other);  // nothing of its own to copy
    return;
  }
  assign(other.view());
}

String& String::operator=(const String& other) {
  if (this != &other) *this = String(other);
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

// ---- Value: construction and copies -------------------------------------------

Value::Value(RootTag, detail::RootCell* cell) noexcept
    : root_{cell->root.type(), detail::Storage::Root, 0, 0, cell} {}

void Value::wrong_type() { throw std::logic_error("json::Value: wrong type"); }

Value::Value(const Value& other) : scalar_() {
  if (other.head_.storage == detail::Storage::Root) {
    other.root_.cell->document->ref();
    new (&root_) detail::RootRef(other.root_);
    return;
  }
  // Built into a local first and taken at the end: if an allocation fails
  // part of the way, the partial copy is a well-formed value that the
  // unwinding releases, and nothing is leaked. Containers are sized first
  // and their elements filled in later, from the stack; the element
  // addresses stay put because nothing grows them again. A document's root
  // met inside is shared, not copied.
  Value copy;
  std::vector<std::pair<const Value*, Value*>> stack{{&other, &copy}};
  while (!stack.empty()) {
    const auto [from, to] = stack.back();
    stack.pop_back();
    if (from != &other && from->head_.storage == detail::Storage::Root) {
      *to = Value(*from);
      continue;
    }
    switch (from->type()) {
      case Type::Array: {
        const Array& source = from->a_;
        *to = Value(Array(source.size()));
        Array& target = to->a_;
        for (std::size_t i = 0; i < source.size(); ++i) stack.emplace_back(&source[i], &target[i]);
        break;
      }
      case Type::Object: {
        const Object& source = from->o_;
        Object target;
        target.reserve(source.size());
        for (const Member& m : source) target.emplace_back(m.key, Value());
        *to = Value(std::move(target));
        Object& placed = to->o_;
        for (std::size_t i = 0; i < source.size(); ++i)
          stack.emplace_back(&source[i].value, &placed[i].value);
        break;
      }
      case Type::String:
        *to = Value(String(from->s_));
        break;
      default:
        new (&to->scalar_) detail::Scalar(from->scalar_);  // nothing nested
        break;
    }
  }
  take(copy);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

void Value::copy_out() {
  // The root is a document's content, so nothing in it is shared: the copy
  // is all heap storage. Then the count on the document is let go.
  Value copy(root_.cell->root);
  *this = std::move(copy);
}

// ---- Value: destruction -------------------------------------------------------

void Value::release() noexcept {
  if (head_.storage == detail::Storage::Root) {
    root_.cell->document->unref();
  } else if (head_.type == Type::String) {
    s_.~String();
  } else {
    release_container();
  }
}

bool Value::has_children() const noexcept {
  if (head_.storage != detail::Storage::Heap) return false;
  return (head_.type == Type::Array && !a_.empty()) || (head_.type == Type::Object && !o_.empty());
}

void Value::release_container() noexcept {
  if (has_children()) {
    if (destroy_depth < kRecursionLimit) {
      ++destroy_depth;
      destroy_container();  // the children go here, one level deeper
      --destroy_depth;
      return;
    }
    release_deep();
    return;
  }
  destroy_container();
}

void Value::destroy_container() noexcept {
  if (head_.type == Type::Array) {
    a_.~Array();
  } else {
    o_.~Object();
  }
  head_ = detail::Head();
}

Value Value::pop_child() noexcept {
  Value child;
  if (head_.type == Type::Array) {
    child.take(a_.back());
    a_.pop_back();
  } else {
    child.take(o_.back().value);
    o_.pop_back();
  }
  return child;
}

void Value::push_child(Value&& child) noexcept {
  // Only ever called right after pop_child(): the slot it freed is still
  // allocated, so this never reaches the allocator and cannot throw.
  if (head_.type == Type::Array) {
    new (a_.data_ + a_.size_) Value(std::move(child));
    ++a_.size_;
  } else {
    new (o_.data_ + o_.size_) Member{String(), std::move(child)};
    ++o_.size_;
  }
}

void Value::release_deep() noexcept {
  // Destroys a value of any depth in linear time, with no recursion and no
  // allocation (a destructor must not fail for want of memory). Containers
  // still to be taken apart form a list whose links live in the containers
  // themselves: to queue one, its last child is taken out and the list's
  // previous head is put in the freed slot. Taking a node off the list gives
  // back that link; its other children with children are queued in turn, and
  // then the node holds only leaves and empties, so destroying it is shallow.
  Value head;  // null: the list is empty
  const auto queue = [&head](Value node) noexcept {
    for (;;) {
      Value last = node.pop_child();
      node.push_child(std::move(head));
      head.take(node);
      if (!last.has_children()) return;  // a leaf or an empty one: it dies here
      node.take(last);
    }
  };
  Value root;
  root.take(*this);
  queue(std::move(root));
  while (!head.is_null()) {
    Value node;
    node.take(head);
    Value next = node.pop_child();  // the link to the rest of the list
    head.take(next);
    if (node.head_.type == Type::Array) {
      for (Value& child : node.a_)
        if (child.has_children()) queue(std::move(child));
    } else {
      for (Member& member : node.o_)
        if (member.value.has_children()) queue(std::move(member.value));
    }
    // Directly, not through ~Value: at this depth that would come back here.
    node.destroy_container();
  }
}

// ---- Value: lookup and comparison ---------------------------------------------

const Value* Value::find(std::string_view key) const noexcept {
  if (head_.type != Type::Object) return nullptr;
  for (const auto& m : content().o_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// No shortcut for a value compared with itself (or with a copy sharing its
// document): a NaN inside would make it equal, where its deep copy and the
// NaN alone are not. Every path walks the whole content.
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
