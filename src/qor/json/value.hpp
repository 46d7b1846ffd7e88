// json::Value: the generic JSON value that every payload travels as.
//
// One of null, boolean, number, string, array, object. A number is held as
// one of three kinds: a non-negative integer (UInt, 0..2^64-1), a negative
// integer (Int, -2^63..-1) or a double. An object is an ordered list of
// members that keeps the order in which keys first appeared; the text reader
// merges a repeated key into the first one's place with the last value, so an
// object read from text holds each key once.
//
// A Value is 16 bytes. Its strings and containers live in one of two places:
//   - its own storage, when it was built in code (Value(Array{...}),
//     push_back, ...): each container and each string longer than 13
//     bytes one heap allocation (shorter strings are held inline), mutable;
//   - a document, when it was read from text (parse, a record's Value field,
//     a frame's payload): every string and container of one text is carved
//     from one arena, which the value shares with its copies and releases in
//     one step with the last of them. Parsing allocates per arena chunk, not
//     per value; strings that need no unescaping point into the text the
//     document holds (a frame body it took over, or a copy of a short text).
// A value read from text is read-only where it lies: copying it is O(1) (the
// copy shares the document), and the non-const accessors first copy it out
// of its document into heap storage of its own, once; after that it is an
// ordinary built value. The const accessors never copy. Copying out lets go
// of the document, which may free it: every reference, pointer, iterator
// and string view taken earlier through const access to that value (a
// member found with find(), an element, an as_string() view, an
// as_array()/as_object() reference) is then invalid, whether or not other
// values still share the document. Take references after the first
// non-const access, or use the value through const access only.
//
// A string view of a built string of 13 bytes or fewer (held inline) points
// into the Value itself: like std::string's small buffer, it dies when the
// Value is moved, assigned or destroyed, not only when its content changes.
// A string read from text lies in its document and stays put while the
// value, or any copy sharing that document, lives (until the value is
// copied out, which makes its strings built ones).
//
// Copying and comparing a value never recurse, however deeply it is nested:
// nested containers are walked on an explicit stack. Destruction recurses at
// most 64 levels and takes deeper values apart iteratively, without
// allocating; a document goes in one step whatever it holds. (Values read
// from text nest at most 127 levels; values built in code have no limit.) A
// copy that runs out of memory throws std::bad_alloc and leaves nothing
// behind.
//
// A moved-from value is null. Accessing a value as a kind it does not hold
// throws std::logic_error. Strings, arrays and objects hold at most 2^32 - 1
// bytes or elements (std::length_error beyond).
//
// Equality compares kind and content, numbers as IEEE doubles do: a NaN is
// equal to nothing, itself included, so a value holding a NaN anywhere is
// not equal to itself or to its copies; and -0.0 equals 0.0, though the two
// are written differently ("-0.0" and "0.0").
//
// A Value is a plain value type: not synchronised, any one thread at a time.
// Values that share a document may be used on different threads: the
// document is shared through an atomic count and never written once read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qor::json {

class Value;
struct Member;

enum class ValueType : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

namespace detail {

template <class T, class... U>
inline constexpr bool is_one_of = (std::is_same_v<T, U> || ...);
// The integer types a Value takes as a number: neither bool nor a character
// type (std::int8_t and std::uint8_t are character types, so they are
// refused too).
template <class C>
inline constexpr bool is_character = is_one_of<std::remove_cv_t<C>, char, signed char,
                                               unsigned char, wchar_t, char8_t, char16_t, char32_t>;
template <class I>
inline constexpr bool is_json_integer =
    std::is_integral_v<I> && !is_character<I> && !std::is_same_v<std::remove_cv_t<I>, bool>;

// Where a string's or container's content lives.
enum class Storage : std::uint8_t {
  Heap,      // owned: allocated by this object, freed with it
  Inline,    // a short string held in the String itself
  Static,    // a string that outlives the program's values (a field name)
  Borrowed,  // inside a document, which frees it; never reachable non-const
  Root,      // a Value that holds a document's root (and a count of it)
};

class Document;
struct RootCell;
struct ValueAccess;

// Every representation in a Value's union begins with these four members, so
// that the type and storage read the same whichever member is active.
struct Head {
  ValueType type = ValueType::Null;
  Storage storage = Storage::Heap;
  std::uint16_t reserved = 0;
  std::uint32_t size = 0;
};
struct Scalar {
  ValueType type;
  Storage storage;
  std::uint16_t reserved;
  std::uint32_t size;
  union {
    std::uint64_t u;  // first: a value-initialised Scalar is all zero
    std::int64_t i;
    double d;
    bool b;
  };
};
struct RootRef {
  ValueType type;  // the root's type
  Storage storage;
  std::uint16_t reserved;
  std::uint32_t size;
  RootCell* cell;
};

[[noreturn]] void too_long();
[[noreturn]] void read_only();

// The most bytes of a string, or elements of an array or object.
inline constexpr std::size_t kMaxSize = UINT32_MAX;

// grown_capacity: what a full sequence of `size` elements grows to for one
// more: twice the size, at least 4, at most kMaxSize. A sequence that is
// already at kMaxSize gets kMaxSize + 1, which grow_to refuses.
constexpr std::size_t grown_capacity(std::size_t size) noexcept {
  if (size < 4) return 4;
  if (size >= kMaxSize) return size + 1;
  return size > kMaxSize / 2 ? kMaxSize : size * 2;
}

}  // namespace detail

// String: the text of a string value or of a member's key. Immutable. Up to
// 13 bytes are held in the String itself; a longer heap string is one
// allocation, which copies copy.
class String {
 public:
  String() noexcept = default;
  // NOLINTBEGIN(google-explicit-constructor): keys are written as literals
  String(std::string_view s) { assign(s); }
  String(const char* s) : String(std::string_view(s)) {}
  String(const std::string& s) : String(std::string_view(s)) {}
  // NOLINTEND(google-explicit-constructor)
  String(const String& other);
  String(String&& other) noexcept { take(other); }
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String() { release(); }

  std::string_view view() const noexcept {
    if (storage_ == detail::Storage::Inline) return {inline_chars(), small_};
    return {data_, size_};
  }
  // NOLINTNEXTLINE(google-explicit-constructor): a String reads as its text
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }

  // One comparison serves String, std::string, std::string_view and literals.
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  friend bool operator==(const String& a, const S& b) noexcept {
    return a.view() == std::string_view(b);
  }

 private:
  friend class Value;
  friend struct detail::ValueAccess;
  // An inline string's bytes follow small_, its length, over size_ and
  // data_: bytes 3..15 of the object.
  static constexpr std::size_t kInlineMax = 13;
  static constexpr std::size_t kInlineAt = 3;
  const char* inline_chars() const noexcept {
    return reinterpret_cast<const char*>(this) + kInlineAt;
  }
  void assign(std::string_view s);
  // copy_fields: `other`'s fields (an inline string's bytes among them), as
  // they are; take: the same, and `other` empty afterwards.
  void copy_fields(const String& other) noexcept {
    storage_ = other.storage_;
    small_ = other.small_;
    first_ = other.first_;
    size_ = other.size_;
    data_ = other.data_;
  }
  void take(String& other) noexcept {
    copy_fields(other);
    other.forget();
  }
  void forget() noexcept {
    storage_ = detail::Storage::Heap;
    small_ = 0;
    size_ = 0;
    data_ = nullptr;
  }
  void release() noexcept {
    if (storage_ == detail::Storage::Heap && data_ != nullptr)
      ::operator delete(const_cast<char*>(data_));
  }

  [[maybe_unused]] ValueType type_ = ValueType::String;
  detail::Storage storage_ = detail::Storage::Heap;
  std::uint8_t small_ = 0;
  char first_ = 0;  // an inline string's first byte
  std::uint32_t size_ = 0;
  const char* data_ = nullptr;
};

namespace detail {

// Sequence<T>: the storage of an array (T = Value) or an object (T = Member),
// a vector that keeps its size in the Value's own 16 bytes. Heap storage
// keeps its capacity in a word before the elements.
template <class T>
class Sequence {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  Sequence() noexcept = default;
  explicit Sequence(std::size_t n);  // n default elements
  Sequence(std::initializer_list<T> init);
  Sequence(const Sequence& other);
  Sequence(Sequence&& other) noexcept
      : storage_(other.storage_), size_(other.size_), data_(other.data_) {
    other.forget();
  }
  Sequence& operator=(const Sequence& other);
  Sequence& operator=(Sequence&& other) noexcept;
  ~Sequence() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept;
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  const T* cbegin() const noexcept { return data_; }
  const T* cend() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void reserve(std::size_t n);
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... args);
  void pop_back() noexcept {
    --size_;
    data_[size_].~T();
  }
  void clear() noexcept;

  friend bool operator==(const Sequence& a, const Sequence& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a.data_[i] == b.data_[i])) return false;
    return true;
  }

 private:
  friend class qor::json::Value;
  friend struct ValueAccess;
  static constexpr ValueType kType =
      std::is_same_v<T, qor::json::Value> ? ValueType::Array : ValueType::Object;
  static constexpr std::size_t kHeader = alignof(T) > sizeof(std::size_t) ? alignof(T)
                                                                          : sizeof(std::size_t);

  void forget() noexcept {
    storage_ = Storage::Heap;
    size_ = 0;
    data_ = nullptr;
  }
  void release() noexcept;
  void grow_to(std::size_t n);
  void writable() const {
    if (storage_ != Storage::Heap) [[unlikely]]
      read_only();
  }

  [[maybe_unused]] ValueType type_ = kType;
  Storage storage_ = Storage::Heap;
  [[maybe_unused]] std::uint16_t reserved_ = 0;
  std::uint32_t size_ = 0;
  T* data_ = nullptr;
};

}  // namespace detail

using Array = detail::Sequence<Value>;
using Object = detail::Sequence<Member>;

class Value {
 public:
  using Type = ValueType;

  // A Value converts implicitly from what it can hold, so that values are
  // written as plain literals: Value(Array{1, "x", true, nullptr}).
  // NOLINTBEGIN(google-explicit-constructor)
  Value() noexcept : scalar_() {}
  Value(std::nullptr_t) noexcept : scalar_() {}
  Value(bool b) noexcept : scalar_{Type::Bool, {}, 0, 0, {}} { scalar_.b = b; }
  Value(String s) noexcept : s_(std::move(s)) {}
  Value(std::string_view s) : s_(s) {}
  Value(const char* s) : s_(s) {}
  Value(const std::string& s) : s_(s) {}
  Value(Array a) noexcept : a_(std::move(a)) {}
  Value(Object o) noexcept;  // defined below Member
  // Integers keep the two integer kinds apart: a negative one is Int, every
  // other one UInt, whatever C++ type it came from. Character types are not
  // numbers here: Value('x') does not compile rather than being 120.
  template <class I>
  requires(detail::is_json_integer<I>) Value(I i)
  noexcept : scalar_{Type::UInt, {}, 0, 0, {}} {
    scalar_.u = static_cast<std::uint64_t>(i);
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        scalar_.type = Type::Int;
        scalar_.i = static_cast<std::int64_t>(i);
      }
    }
  }
  Value(double d) noexcept : scalar_{Type::Double, {}, 0, 0, {}} { scalar_.d = d; }
  template <class C>
  requires(detail::is_character<C>) Value(C)
  = delete;
  // NOLINTEND(google-explicit-constructor)

  // A copy of a value read from text shares its document; any other copy is
  // deep.
  Value(const Value& other);
  // A moved-from value is null.
  Value(Value&& other) noexcept : scalar_() { take(other); }
  Value& operator=(const Value& other);
  // `other` may be nested inside this value: it is taken out first.
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value taken(std::move(other));
      reset();
      take(taken);
    }
    return *this;
  }
  ~Value() { reset(); }

  Type type() const noexcept { return head_.type; }
  bool is_null() const noexcept { return head_.type == Type::Null; }

  // Accessors; each requires the matching type() and throws
  // std::logic_error ("json::Value: wrong type") otherwise. The non-const
  // array and object accessors copy a value read from text out of its
  // document first (see above), and may throw std::bad_alloc doing so.
  // That copy-out invalidates every reference, pointer and view taken
  // earlier through const access to this value, for example:
  //   const Value& k = *std::as_const(v).find("k");
  //   v.as_object();   // v copied out, its document perhaps freed
  //   k.as_string();   // use after free
  // A string view of a short string (13 bytes or fewer) that v built
  // points into v: it dies when v is moved, as with std::string.
  bool as_bool() const { return check(Type::Bool), scalar_.b; }
  std::uint64_t as_uint() const { return check(Type::UInt), scalar_.u; }
  std::int64_t as_int() const { return check(Type::Int), scalar_.i; }
  double as_double() const { return check(Type::Double), scalar_.d; }
  std::string_view as_string() const { return check(Type::String), content().s_.view(); }
  const Array& as_array() const { return check(Type::Array), content().a_; }
  Array& as_array() { return check(Type::Array), own(), a_; }
  const Object& as_object() const { return check(Type::Object), content().o_; }
  Object& as_object() { return check(Type::Object), own(), o_; }

  // find: the value of the member named `key` of an object, or nullptr (also
  // when this is no object).
  const Value* find(std::string_view key) const noexcept;

  // Equal kinds and contents, containers element by element and members in
  // order. Doubles compare as IEEE doubles, on every path: a NaN equals
  // nothing, so a value holding one is unequal even to itself; -0.0 == 0.0.
  // A UInt and an Int never hold the same number; a double never equals
  // an integer (1 != 1.0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueAccess;
  struct RootTag {};
  Value(RootTag, detail::RootCell* cell) noexcept;

  void check(Type t) const {
    if (head_.type != t) [[unlikely]]
      wrong_type();
  }
  [[noreturn]] static void wrong_type();

  // content: the value itself, or the root of the document it refers to.
  const Value& content() const noexcept;
  // own: a document's root copied out into heap storage (nothing otherwise).
  void own() {
    if (head_.storage == detail::Storage::Root) copy_out();
  }
  void copy_out();
  bool is_container() const noexcept { return head_.type >= Type::Array; }

  // take: moves `other`'s content into this (which holds nothing) and leaves
  // `other` null. Inline: parsing moves every value several times.
  void take(Value& other) noexcept;
  // reset: releases the content; this is null afterwards. Scalars cost a
  // compare; the rest goes out of line.
  void reset() noexcept {
    if (head_.type >= Type::String) release();
    head_ = detail::Head();
  }
  void release() noexcept;
  // release_container: destroys a heap container; past a few dozen levels
  // of nesting it hands over to release_deep(). Neither recurses without
  // bound nor allocates.
  void release_container() noexcept;
  void destroy_container() noexcept;
  void release_deep() noexcept;
  bool has_children() const noexcept;
  // pop_child / push_child: the last child of a non-empty heap container
  // taken out, and a child put back in the slot that pop_child just freed.
  Value pop_child() noexcept;
  void push_child(Value&& child) noexcept;

  union {
    detail::Head head_;
    detail::Scalar scalar_;
    String s_;
    Array a_;
    Object o_;
    detail::RootRef root_;
  };
};

static_assert(sizeof(Value) == 16);

struct Member {
  String key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

namespace detail {

// RootCell: a document's root value and the document, in the document's own
// arena; what a Value with Storage::Root points to.
struct RootCell {
  Document* document;
  Value root;
};

}  // namespace detail

// Out of the class because Member must be complete here: some standard
// libraries instantiate members where this is defined.
inline Value::Value(Object o) noexcept : o_(std::move(o)) {}

inline const Value& Value::content() const noexcept {
  return head_.storage == detail::Storage::Root ? root_.cell->root : *this;
}

inline void Value::take(Value& other) noexcept {
  switch (other.head_.type) {
    case Type::String:
    case Type::Array:
    case Type::Object:
      if (other.head_.storage == detail::Storage::Root) {
        new (&root_) detail::RootRef(other.root_);
      } else if (other.head_.type == Type::String) {
        new (&s_) String(std::move(other.s_));
        other.s_.~String();
      } else if (other.head_.type == Type::Array) {
        new (&a_) Array(std::move(other.a_));
        other.a_.~Array();
      } else {
        new (&o_) Object(std::move(other.o_));
        other.o_.~Object();
      }
      break;
    default:
      new (&scalar_) detail::Scalar(other.scalar_);
      break;
  }
  other.head_ = detail::Head();
}

// ---- Sequence ---------------------------------------------------------------

namespace detail {

// Every constructor that allocates first delegates to the default one, so
// that the object is complete before anything can throw: if building an
// element fails, ~Sequence releases the block and the elements built so far.
template <class T>
Sequence<T>::Sequence(std::size_t n) : Sequence() {
  grow_to(n);
  for (; size_ < n; ++size_) new (data_ + size_) T();
}

template <class T>
Sequence<T>::Sequence(std::initializer_list<T> init) : Sequence() {
  grow_to(init.size());
  for (const T& v : init) {
    new (data_ + size_) T(v);
    ++size_;
  }
}

template <class T>
Sequence<T>::Sequence(const Sequence& other) : Sequence() {
  grow_to(other.size_);
  for (; size_ < other.size_; ++size_) new (data_ + size_) T(other.data_[size_]);
}

template <class T>
Sequence<T>& Sequence<T>::operator=(const Sequence& other) {
  if (this != &other) *this = Sequence(other);
  return *this;
}

template <class T>
Sequence<T>& Sequence<T>::operator=(Sequence&& other) noexcept {
  if (this != &other) {
    Sequence taken(std::move(other));
    release();
    storage_ = taken.storage_;
    size_ = taken.size_;
    data_ = taken.data_;
    taken.forget();
  }
  return *this;
}

template <class T>
std::size_t Sequence<T>::capacity() const noexcept {
  if (storage_ != Storage::Heap || data_ == nullptr) return size_;
  return *reinterpret_cast<const std::size_t*>(reinterpret_cast<const char*>(data_) - kHeader);
}

template <class T>
void Sequence<T>::reserve(std::size_t n) {
  writable();
  if (n > capacity()) grow_to(n);
}

template <class T>
template <class... A>
T& Sequence<T>::emplace_back(A&&... args) {
  writable();
  if (size_ == capacity()) {
    // Built before the storage may move: the arguments may refer into it.
    T v(std::forward<A>(args)...);
    grow_to(grown_capacity(size_));
    T* placed = new (data_ + size_) T(std::move(v));
    ++size_;
    return *placed;
  }
  T* placed = new (data_ + size_) T(std::forward<A>(args)...);
  ++size_;
  return *placed;
}

template <class T>
void Sequence<T>::clear() noexcept {
  if (storage_ != Storage::Heap) return;
  while (size_ != 0) pop_back();
}

template <class T>
void Sequence<T>::release() noexcept {
  if (storage_ != Storage::Heap || data_ == nullptr) return;
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~T();
  ::operator delete(reinterpret_cast<char*>(data_) - kHeader);
}

template <class T>
void Sequence<T>::grow_to(std::size_t n) {
  if (n > kMaxSize) too_long();
  if (n == 0) return;
  if (n > (SIZE_MAX - kHeader) / sizeof(T)) too_long();
  char* block = static_cast<char*>(::operator new(kHeader + n * sizeof(T)));
  *reinterpret_cast<std::size_t*>(block) = n;
  T* moved = reinterpret_cast<T*>(block + kHeader);
  for (std::uint32_t i = 0; i < size_; ++i) {
    new (moved + i) T(std::move(data_[i]));
    data_[i].~T();
  }
  if (data_ != nullptr) ::operator delete(reinterpret_cast<char*>(data_) - kHeader);
  data_ = moved;
  storage_ = Storage::Heap;
}

}  // namespace detail
}  // namespace qor::json
