// json::Error: the one error value of the JSON layer.
//
// A decoding error is one message text ("missing field `kind`", "trailing
// comma", ...). Errors found while reading JSON text also carry the position
// at which the reader stood; text() then appends " at line L column C".
// Errors found while reading a json::Value carry no position. A reader or
// writer that runs out of memory returns Error::out_of_memory() rather than
// letting std::bad_alloc escape.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace qor::json {

struct Position {
  std::uint64_t line = 1;    // counted from 1; a line ends with '\n'
  std::uint64_t column = 0;  // bytes from the start of the line
  bool operator==(const Position&) const = default;
};

class Error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : detail_(new Detail{std::move(message), position}) {}
  Error(const Error& other) : detail_(other.owned() ? new Detail(*other.detail_) : other.detail_) {}
  Error(Error&& other) noexcept : detail_(std::exchange(other.detail_, &moved_from())) {}
  Error& operator=(const Error& other) {
    if (this != &other) *this = Error(other);
    return *this;
  }
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      release();
      detail_ = std::exchange(other.detail_, &moved_from());
    }
    return *this;
  }
  ~Error() { release(); }

  // out_of_memory: what a reader or writer that could not allocate returns
  // instead of throwing: the message "out of memory", no position. It
  // refers to one error made before main, so making it never allocates.
  static Error out_of_memory() noexcept { return Error(&out_of_memory_detail()); }
  // True for out_of_memory(): the input was not at fault.
  bool is_out_of_memory() const noexcept { return detail_ == &out_of_memory_detail(); }

  // The message without any position.
  const std::string& message() const noexcept { return detail_->message; }
  const std::optional<Position>& position() const noexcept { return detail_->position; }

  // The message followed, for errors found in text, by " at line L column C".
  std::string text() const;

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.message() == b.message() && a.position() == b.position() &&
           a.is_out_of_memory() == b.is_out_of_memory();
  }

 private:
  // One pointer, so that the results that carry an Error (every call of the
  // readers returns one) stay small; the details live on the heap, made only
  // when something has failed.
  struct Detail {
    std::string message;
    std::optional<Position> position;
  };
  explicit Error(const Detail* shared) noexcept : detail_(shared) {}
  static const Detail& out_of_memory_detail() noexcept;
  static const Detail& moved_from() noexcept;
  bool owned() const noexcept {
    return detail_ != &out_of_memory_detail() && detail_ != &moved_from();
  }
  void release() noexcept {
    if (owned()) delete detail_;
  }

  const Detail* detail_;
};

namespace detail {
// catching_bad_alloc: f(), or Error::out_of_memory() when f throws
// std::bad_alloc. The JSON layer's public calls go through it.
template <class F>
auto catching_bad_alloc(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}
}  // namespace detail

}  // namespace qor::json
