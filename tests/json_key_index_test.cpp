// The index that merges repeated keys: its hash (SipHash, checked against
// the published values), and its work, counted in probes, against keys made
// to collide under the unkeyed std::hash. The work must grow with the number
// of members, not with its square, and the merge must keep each key's first
// place and last value, both in the index and through parse().
#include "qor/json/key_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/json/reader.hpp"

namespace qor::json::detail {
namespace {

// libstdc++'s std::hash<std::string_view> on a 64-bit target:
// MurmurHash64A with the fixed seed 0xc70f6907.
constexpr std::uint64_t kMurmurSeed = 0xc70f6907;
constexpr std::uint64_t kMurmurMul = 0xc6a4a7935bd1e995;

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

// inverse: the odd m's inverse modulo 2^64 (Newton's iteration; each step
// doubles the correct low bits, from 3).
constexpr std::uint64_t inverse(std::uint64_t m) {
  std::uint64_t x = m;
  for (int i = 0; i < 5; ++i) x *= 2 - m * x;
  return x;
}
constexpr std::uint64_t kMurmurMulInverse = inverse(kMurmurMul);
static_assert(kMurmurMul * kMurmurMulInverse == 1);

// One 8-byte block's contribution, and its inverse (shift_mix undoes itself
// for a shift of 32 or more).
constexpr std::uint64_t murmur_block(std::uint64_t w) {
  return shift_mix(w * kMurmurMul) * kMurmurMul;
}
constexpr std::uint64_t murmur_block_inverse(std::uint64_t d) {
  return shift_mix(d * kMurmurMulInverse) * kMurmurMulInverse;
}

std::uint64_t word(std::string_view eight) {
  std::uint64_t w;
  std::memcpy(&w, eight.data(), sizeof w);
  return w;
}

// murmur16: the hash of a 16-byte key; two whole blocks, no tail.
std::uint64_t murmur16(std::string_view key) {
  std::uint64_t h = kMurmurSeed ^ (16 * kMurmurMul);
  h = (h ^ murmur_block(word(key.substr(0, 8)))) * kMurmurMul;
  h = (h ^ murmur_block(word(key.substr(8, 8)))) * kMurmurMul;
  h = shift_mix(h) * kMurmurMul;
  return shift_mix(h);
}

bool plain(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

bool all_plain(std::uint64_t w) {
  for (int i = 0; i < 8; ++i, w >>= 8)
    if (!plain(static_cast<unsigned char>(w))) return false;
  return true;
}

// The first 8 bytes of the colliding keys count up in 32 plain characters,
// ']' to '|', lowest byte first; whole words, so that the search below
// stays in registers even unoptimised and under ThreadSanitizer.
constexpr unsigned kFirstDigit = ']';
constexpr unsigned kLastDigit = '|';

std::uint64_t next_prefix(std::uint64_t w) {
  for (int shift = 0;; shift += 8) {
    if (((w >> shift) & 0xFF) != kLastDigit) return w + (std::uint64_t{1} << shift);
    w -= std::uint64_t{kLastDigit - kFirstDigit} << shift;
  }
}

// colliding_keys: 16-byte keys of plain printable characters that all have
// one MurmurHash64A value. For each first block the second is solved for,
// so that the state after it is the same for every key, and kept when all
// its 8 bytes come out plain (about one try in 3,300).
std::vector<std::string> colliding_keys(std::size_t count) {
  constexpr std::uint64_t kStart = kMurmurSeed ^ (16 * kMurmurMul);
  constexpr std::uint64_t kState = 0x5175'6f64'7265'6c6c;  // after block two
  constexpr std::uint64_t kBeforeMul = kState * kMurmurMulInverse;
  std::vector<std::string> keys;
  std::uint64_t first = 0x5d5d'5d5d'5d5d'5d5d;  // "]]]]]]]]"
  while (keys.size() < count) {
    first = next_prefix(first);
    const std::uint64_t second =
        murmur_block_inverse(((kStart ^ murmur_block(first)) * kMurmurMul) ^ kBeforeMul);
    if (!all_plain(second)) continue;
    std::string key(16, ' ');
    std::memcpy(key.data(), &first, 8);
    std::memcpy(key.data() + 8, &second, 8);
    keys.push_back(std::move(key));
  }
  return keys;
}

constexpr std::size_t kFew = 2'000;
constexpr std::size_t kMany = 4 * kFew;

const std::vector<std::string>& hostile() {
  static const std::vector<std::string> keys = colliding_keys(kMany);
  return keys;
}

TEST(JsonKeyIndex, CollidingKeysShareOneStdHashAndArePlainText) {
  const auto& keys = hostile();
  ASSERT_EQ(keys.size(), kMany);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), kMany);
  for (const std::string& k : keys) {
    ASSERT_EQ(k.size(), 16u);
    for (const char c : k) ASSERT_TRUE(plain(static_cast<unsigned char>(c))) << k;
    ASSERT_EQ(murmur16(k), murmur16(keys[0])) << k;
  }
#if defined(__GLIBCXX__) && UINTPTR_MAX == UINT64_MAX
  const std::size_t one = std::hash<std::string_view>{}(keys[0]);
  for (const std::string& k : keys) ASSERT_EQ(std::hash<std::string_view>{}(k), one) << k;
#endif
}

std::uint64_t sip24(const SipKey& key, std::string_view data) { return sip_hash<2, 4>(key, data); }
std::uint64_t sip13(const SipKey& key, std::string_view data) { return sip_hash<1, 3>(key, data); }

// The two values for the key 00 01 .. 0f published with SipHash-2-4: the
// empty message, and the 15 bytes 00 01 .. 0e.
TEST(JsonKeyIndex, SipHashGivesThePublishedValues) {
  const SipKey key{0x0706050403020100, 0x0f0e0d0c0b0a0908};
  EXPECT_EQ(sip24(key, ""), 0x726fdb47dd0e0e31u);
  const std::string_view fifteen("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e",
                                 15);
  EXPECT_EQ(sip24(key, fifteen), 0xa129ca6149be45e5u);
}

// Every byte of a key counts, at every length (a tail of 1..7 bytes is read
// one of three ways), and no byte beyond it does: the same key followed by
// other bytes hashes the same, and a key in a block of exactly its size is
// read within it (AddressSanitizer sees any byte read past).
TEST(JsonKeyIndex, SipHashReadsEveryByteOfTheKeyAndNoOther) {
  const SipKey key = process_hash_key();
  for (std::size_t size = 0; size <= 40; ++size) {
    SCOPED_TRACE(size);
    std::string a(size + 8, 'a');
    std::string b(size + 8, 'b');
    for (std::size_t i = 0; i < size; ++i) a[i] = b[i] = static_cast<char>('A' + i);
    const std::uint64_t h = sip13(key, std::string_view(a).substr(0, size));
    EXPECT_EQ(sip13(key, std::string_view(b).substr(0, size)), h);
    const std::vector<char> exact(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(sip13(key, std::string_view(exact.data(), exact.size())), h);
    for (std::size_t i = 0; i < size; ++i) {
      std::string flipped = a.substr(0, size);
      flipped[i] ^= 0x01;
      EXPECT_NE(sip13(key, flipped), h) << "byte " << i;
    }
  }
}

// Keys drawn again, from the kernel or from the fallback mix, never repeat;
// the process draws its own once.
TEST(JsonKeyIndex, KeysDifferBetweenDrawsAndTheProcessKeepsOne) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (int i = 0; i < 100; ++i) {
    for (const SipKey k : {fresh_hash_key(), fallback_hash_key()})
      EXPECT_TRUE(seen.insert({k.k0, k.k1}).second) << "a key came twice";
  }
  EXPECT_EQ(&process_hash_key(), &process_hash_key());
}

// What the merge must give: each key once, where it first came, with the
// value of its last appearance (the values are the positions in `keys`).
std::vector<Member> merged(std::span<const std::string> keys) {
  std::vector<Member> out;
  std::map<std::string_view, std::size_t> place;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto [it, added] = place.try_emplace(keys[i], out.size());
    if (added) out.push_back(Member{keys[i], Value()});
    out[it->second].value = Value(i);
  }
  return out;
}

struct Indexed {
  std::vector<Member> members;
  std::size_t probes = 0;
};

// index_keys: members read through a KeyIndex as the text reader does it:
// prefetch as the key is read, look it up once the value is, then take
// the value or append.
Indexed index_keys(std::span<const std::string> keys) {
  Indexed out;
  KeyIndex index;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    index.prefetch(keys[i]);
    if (Member* existing = index.find(out.members, keys[i])) {
      existing->value = Value(i);
    } else {
      out.members.push_back(Member{keys[i], Value(i)});
      index.added(out.members);
    }
  }
  out.probes = index.probes();
  return out;
}

std::string object_text(std::span<const std::string> keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) text += ',';
    text += '"' + keys[i] + "\":" + std::to_string(i);
  }
  return text + '}';
}

// A way of choosing n keys: how an object of n members names them.
struct KeysRow {
  std::string_view name;
  std::vector<std::string> (*keys)(std::size_t n);
};

const KeysRow kKeyRows[] = {
    {"ordinary distinct keys",
     [](std::size_t n) {
       std::vector<std::string> keys;
       for (std::size_t i = 0; i < n; ++i) keys.push_back("key" + std::to_string(i));
       return keys;
     }},
    {"colliding keys",
     [](std::size_t n) {
       return std::vector<std::string>(hostile().begin(),
                                       hostile().begin() + static_cast<std::ptrdiff_t>(n));
     }},
    {"colliding keys, all of them twice",
     [](std::size_t n) {
       const auto half = hostile().begin() + static_cast<std::ptrdiff_t>(n / 2);
       std::vector<std::string> keys(hostile().begin(), half);
       keys.insert(keys.end(), hostile().begin(), half);
       return keys;
     }},
    {"colliding keys, earlier ones again in between",
     [](std::size_t n) {
       std::vector<std::string> keys;
       for (std::size_t i = 0; i < n / 2; ++i) {
         keys.push_back(hostile()[i]);
         keys.push_back(hostile()[i / 2]);
       }
       return keys;
     }},
    {"one key", [](std::size_t n) { return std::vector<std::string>(n, "key"); }},
};

// The work for four times the members is about four times the work, and a
// few probes per member, whatever the keys: colliding keys cost no more
// than ordinary ones. (Under the unkeyed hash each colliding key cost a
// probe per earlier member: 16 times the work for 4 times the members.)
TEST(JsonKeyIndex, WorkGrowsLinearlyWhateverTheKeys) {
  const std::size_t ordinary = index_keys(kKeyRows[0].keys(kMany)).probes;
  for (const KeysRow& row : kKeyRows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> few_keys = row.keys(kFew);
    const std::vector<std::string> many_keys = row.keys(kMany);
    const Indexed few = index_keys(few_keys);
    const Indexed many = index_keys(many_keys);
    EXPECT_EQ(few.members, merged(few_keys));
    EXPECT_EQ(many.members, merged(many_keys));
    const double ratio = static_cast<double>(many.probes) / static_cast<double>(few.probes);
    EXPECT_GT(ratio, 2.5) << few.probes << " then " << many.probes;
    EXPECT_LT(ratio, 6.0) << few.probes << " then " << many.probes;
    EXPECT_LT(many.probes, 12 * kMany);
    EXPECT_LT(many.probes, 2 * ordinary);
  }
}

// parse() merges the same way, through the same index; the large object
// grows the index several times over.
TEST(JsonKeyIndex, ParseKeepsFirstPlaceAndLastValueWhateverTheKeys) {
  for (const KeysRow& row : kKeyRows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> keys = row.keys(kMany);
    auto v = parse(object_text(keys));
    ASSERT_TRUE(v.has_value()) << v.error().text();
    const std::vector<Member> want = merged(keys);
    const Object& got = v->as_object();
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
  }
}

}  // namespace
}  // namespace qor::json::detail
