// The corpora every benchmark reads, made here from a fixed seed so that each
// run measures the same bytes:
//   (a) small events: "output" envelopes carrying about 100 bytes of Base64;
//   (b) listing replies: "net-streams-reply" envelopes with 50 streams each;
//   (c) large data: "net-stream-data" envelopes carrying 1 MiB of Base64;
//   (d) hostile: one object of distinct keys and one of a single repeated
//       key, as the payload of an envelope or on their own.
// Texts are compact envelope bodies, as they travel inside a frame.
//
// Plain values built on the calling thread; nothing here is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor_bench {

struct Corpus {
  std::string name;
  std::vector<std::string> texts;
  std::size_t bytes = 0;  // the texts' lengths added up
};

Corpus small_events();     // (a) 1000 envelopes
Corpus listing_replies();  // (b) 100 envelopes
Corpus large_data();       // (c) 4 envelopes

// The hostile payloads of (d), about `size` bytes of JSON text each, and the
// same wrapped as the payload of an envelope of about `size` bytes (never
// above the largest frame body).
std::string distinct_keys_object(std::size_t size);
std::string repeated_key_object(std::size_t size);
std::string as_envelope(std::string_view kind, std::string_view payload_text);

// encode_b64: standard padded Base64 of `bytes`.
std::string encode_b64(std::span<const std::uint8_t> bytes);

// stream_data_body: the body of a "net-stream-data" envelope whose data_b64
// is `b64_len` bytes of Base64 (a multiple of 4) and whose seq has as many
// digits as `seq` has; set_seq rewrites the seq in place.
struct StreamDataBody {
  std::string text;
  std::size_t seq_at = 0;  // offset of the seq's first digit
  std::size_t seq_digits = 0;
  std::size_t data_b64_len = 0;
  void set_seq(std::uint64_t seq);
};
StreamDataBody stream_data_body(std::uint64_t stream_id, std::uint64_t seq, std::size_t b64_len);

// frame_of: the 4-byte big-endian length prefix followed by `body`.
std::string frame_of(std::string_view body);

}  // namespace qor_bench
