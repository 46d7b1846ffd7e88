/*
 * Builds the deterministic benchmark inputs: three corpora of envelope texts (many small output
 * events, mid-sized stream listings, four large data messages), JSON objects of a chosen size, and
 * a stream-data body whose seq can be rewritten in place. Each generator seeds its own mt19937_64
 * from kSeed plus a distinct offset, so the bytes do not depend on call order. Records become text
 * through qor::json::to_value and to_text inside an Envelope, and any encoding failure ends the
 * program through fail(). encode_b64 and frame_of are the Base64 and length-prefix encoders the
 * other benchmarks reuse.
 */
#include "corpus.hpp"

#include <random>

#include "benches.hpp"

#include "qor/frame.hpp"
#include "qor/json/record.hpp"
#include "qor/msg.hpp"

namespace qor_bench {
namespace {

constexpr std::uint64_t kSeed = 0x71ba5eed;

std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string random_hex(std::mt19937_64& rng, std::size_t n) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out(n, '0');
  // The low four bits pick one of the 16 digits.
  for (auto& c : out) c = kHex[rng() & 15];
  return out;
}

template <class Record>
std::string envelope_text(std::string_view kind, const Record& record) {
  auto payload = qor::json::to_value(record);
  if (!payload) fail("corpus record does not encode");
  std::string out;
  if (!qor::json::to_text(qor::Envelope::make(kind, std::move(*payload)), out)) {
    fail("corpus envelope does not encode");
  }
  return out;
}

// `bytes` is the sum of the texts alone, without frame prefixes.
Corpus finish(std::string name, std::vector<std::string> texts) {
  Corpus c{std::move(name), std::move(texts), 0};
  for (const auto& t : c.texts) c.bytes += t.size();
  return c;
}

}  // namespace

// Base64 with padding: every 3 bytes become 4 characters of 6 bits each, the highest first. A tail
// of 2 bytes gives 3 characters and '='; a tail of 1 gives 2 characters and "==". The reserve is
// the exact output length.
std::string encode_b64(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Corpus small_events() {
  std::mt19937_64 rng(kSeed);
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    // 70..80 bytes of output: 96..108 bytes of Base64.
    const auto data = random_bytes(rng, 70 + rng() % 11);
    const qor::OutputEvent e{rng() % 64 + 1, static_cast<std::uint64_t>(1000 + i),
                             encode_b64(data)};
    texts.push_back(envelope_text("output", e));
  }
  return finish("small events (a)", std::move(texts));
}

Corpus listing_replies() {
  std::mt19937_64 rng(kSeed + 1);
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) {
    qor::NetStreamsReply reply;
    for (int s = 0; s < 50; ++s) {
      reply.streams.push_back(qor::NetStreamInfo{rng() % 100000, rng() % 1000, random_hex(rng, 64),
                                                 rng() % 1000000, rng() % 2 == 0, rng() % 2 == 0});
    }
    texts.push_back(envelope_text("net-streams-reply", reply));
  }
  return finish("listing replies (b)", std::move(texts));
}

Corpus large_data() {
  std::mt19937_64 rng(kSeed + 2);
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    const qor::NetStreamData d{7, static_cast<std::uint64_t>(i),
                               encode_b64(random_bytes(rng, std::size_t{3} << 18))};  // 1 MiB
    texts.push_back(envelope_text("net-stream-data", d));
  }
  return finish("large data (c)", std::move(texts));
}

std::string distinct_keys_object(std::size_t size) {
  std::string out = "{";
  // Keys start at 10000000 so they keep 8 digits and every member the same width. The loop stops
  // once fewer than 24 bytes remain below size, so the result stays under size, and a size under
  // about 26 gives "{}".
  for (std::uint64_t i = 0; out.size() + 24 < size; ++i) {
    if (i) out.push_back(',');
    out += "\"k" + std::to_string(10'000'000 + i) + "\":" + std::to_string(i % 10);
  }
  out.push_back('}');
  return out;
}

std::string repeated_key_object(std::size_t size) {
  std::string out = "{";
  // Every member is named "key", with the same stopping rule as above.
  for (std::uint64_t i = 0; out.size() + 24 < size; ++i) {
    if (i) out.push_back(',');
    out += "\"key\":" + std::to_string(i % 10);
  }
  out.push_back('}');
  return out;
}

// Written by hand so the payload text goes in unparsed, whatever it holds.
std::string as_envelope(std::string_view kind, std::string_view payload_text) {
  std::string out = "{\"protocol_version\":1,\"kind\":\"";
  out += kind;
  out += "\",\"payload\":";
  out += payload_text;
  out += "}";
  return out;
}

// Writes seq right-aligned into the seq_digits digits, last digit first; with 3 digits, 7 becomes
// "007".
void StreamDataBody::set_seq(std::uint64_t seq) {
  for (std::size_t i = seq_digits; i-- > 0; seq /= 10) {
    text[seq_at + i] = static_cast<char>('0' + seq % 10);
  }
}

StreamDataBody stream_data_body(std::uint64_t stream_id, std::uint64_t seq, std::size_t b64_len) {
  std::mt19937_64 rng(kSeed + 3);
  // Each call reseeds the same way, so the data is the same for every stream_id and seq.
  const qor::NetStreamData d{stream_id, seq, encode_b64(random_bytes(rng, b64_len / 4 * 3))};
  StreamDataBody body{envelope_text("net-stream-data", d), 0, std::to_string(seq).size(),
                      d.data_b64.size()};
  const std::string seq_key = "\"seq\":";
  // seq_at is the index just past the first "seq": in the text, where the digits begin.
  body.seq_at = body.text.find(seq_key) + seq_key.size();
  return body;
}

// A 4-byte big-endian length, then the body: a body of 300 bytes gets the prefix 00 00 01 2C.
std::string frame_of(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out += body;
  return out;
}

}  // namespace qor_bench
