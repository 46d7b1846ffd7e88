// MemoryStream: an in-memory byte stream for codec tests, both a ReadStream
// and a WriteStream.
//
// Reads come from a fixed input, writes go to a record. Both sides can be
// told to move at most `chunk` bytes per call (short reads and writes), and
// to fail once when they reach a chosen byte offset: Interrupted, an OS
// error, or (writes only) a write that takes 0 bytes. End of stream is the
// end of the input. A transfer never crosses a pending fault, so the fault
// fires exactly at its byte.
//
// It also records every write call and flush in order, and counts reads made
// after the stream has already reported its end or a hard error (a reader
// that keeps going after that is at fault).
//
// Single-threaded test helper.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/io_error.hpp"

namespace qor::test {

class MemoryStream {
 public:
  static constexpr std::size_t WHOLE = std::numeric_limits<std::size_t>::max();

  // One write call's bytes, or a flush.
  struct Call {
    enum class What : std::uint8_t { Write, Flush } what;
    std::string bytes;
  };

  explicit MemoryStream(std::string input = {}) : input_(std::move(input)) {}

  // chunk: at most `n` bytes per read and per write call.
  MemoryStream& chunk(std::size_t n) {
    read_chunk_ = write_chunk_ = n;
    return *this;
  }
  // fail_read_at: the read that starts at input offset `offset` fails once.
  MemoryStream& fail_read_at(std::size_t offset, IoError error) {
    read_faults_.push_back({offset, std::move(error)});
    return *this;
  }
  // fail_write_at: the write that would take byte `offset` of the output
  // fails once with `error`, or takes 0 bytes when `error` is empty.
  MemoryStream& fail_write_at(std::size_t offset, std::optional<IoError> error) {
    write_faults_.push_back({offset, std::move(error)});
    return *this;
  }
  // fail_flush: every flush fails with `error`.
  MemoryStream& fail_flush(IoError error) {
    flush_error_ = std::move(error);
    return *this;
  }

  Result<std::size_t> read(std::span<std::uint8_t> buf) {
    ++reads_;
    if (finished_) ++reads_after_end_;
    std::size_t limit = std::min(read_chunk_, input_.size() - read_pos_);
    for (auto it = read_faults_.begin(); it != read_faults_.end(); ++it) {
      if (it->offset == read_pos_) {
        IoError error = std::move(*it->error);
        read_faults_.erase(it);
        if (error.kind() != IoErrorKind::Interrupted) finished_ = true;
        return std::unexpected(std::move(error));
      }
      if (it->offset > read_pos_) limit = std::min(limit, it->offset - read_pos_);
    }
    const std::size_t n = std::min(limit, buf.size());
    if (n == 0 && !buf.empty()) finished_ = true;
    std::memcpy(buf.data(), input_.data() + read_pos_, n);
    read_pos_ += n;
    return n;
  }

  Result<std::size_t> write(std::span<const std::uint8_t> buf) {
    std::size_t limit = write_chunk_;
    const std::size_t pos = output_.size();
    for (auto it = write_faults_.begin(); it != write_faults_.end(); ++it) {
      if (it->offset == pos) {
        std::optional<IoError> error = std::move(it->error);
        write_faults_.erase(it);
        if (!error) return std::size_t{0};
        return std::unexpected(std::move(*error));
      }
      if (it->offset > pos) limit = std::min(limit, it->offset - pos);
    }
    const std::size_t n = std::min(limit, buf.size());
    const std::string_view taken(reinterpret_cast<const char*>(buf.data()), n);
    output_.append(taken);
    calls_.push_back({Call::What::Write, std::string(taken)});
    return n;
  }

  Result<void> flush() {
    if (flush_error_) return std::unexpected(*flush_error_);
    calls_.push_back({Call::What::Flush, {}});
    return {};
  }

  // What was read so far (the input offset) and what is left unread.
  std::size_t bytes_read() const { return read_pos_; }
  std::size_t bytes_left() const { return input_.size() - read_pos_; }
  std::size_t reads() const { return reads_; }
  std::size_t reads_after_end() const { return reads_after_end_; }

  // Everything written, and each successful write and flush in order.
  const std::string& written() const { return output_; }
  const std::vector<Call>& calls() const { return calls_; }

 private:
  struct Fault {
    std::size_t offset;
    std::optional<IoError> error;
  };

  std::string input_;
  std::size_t read_pos_ = 0;
  std::size_t read_chunk_ = WHOLE;
  std::size_t write_chunk_ = WHOLE;
  std::vector<Fault> read_faults_;
  std::vector<Fault> write_faults_;
  std::optional<IoError> flush_error_;
  bool finished_ = false;
  std::size_t reads_ = 0;
  std::size_t reads_after_end_ = 0;
  std::string output_;
  std::vector<Call> calls_;
};

}  // namespace qor::test
