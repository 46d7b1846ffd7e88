// The index by which the text reader merges repeated keys in one object.
//
// Members of an object being read gather in a vector; a repeated key keeps
// the first member's place and takes the new value. Up to kLinearLimit
// members a scan finds the earlier one; past that, scanning would make one
// object of n distinct keys cost n²/2 comparisons, so KeyIndex hashes the
// keys into a table of member positions.
//
// The peer chooses the keys, so the hash must be one it cannot aim at:
// SipHash-1-3 under a 128-bit key drawn once per process. An unkeyed hash
// will not do: std::hash is MurmurHash64A with a fixed seed in libstdc++,
// every step of it invertible, and solving for the last 8 bytes of each key
// puts any number of keys on one hash value; seeded MurmurHash and wyhash
// have collisions that hold for every seed.
//
// KeyIndex owns its slot table only; the members stay in the caller's
// vector, which may move between calls (slots hold positions, not
// pointers). Per member the caller calls prefetch(key) as the key is read,
// find(members, key) once its value is, and, when find missed, added()
// after appending the member: the index carries the key's hash and its
// free slot from one call to the next. One KeyIndex per object being read,
// used by one thread. The free functions may be called from any thread;
// process_hash_key makes its key once, thread-safely. Nothing here fails
// but for allocation, which throws std::bad_alloc as the members' vector
// would.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "qor/json/value.hpp"

namespace qor::json::detail {

// A SipHash key: the 16 key bytes as two little-endian words.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  friend bool operator==(const SipKey&, const SipKey&) = default;
};

namespace sip {

inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline std::uint64_t load32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// tail: the last `size % 8` bytes of [p, p + size) as a little-endian word,
// without reading outside the range and without a byte loop: a key of 8
// bytes or more loads its last 8 and shifts the earlier ones out; a shorter
// one combines two overlapping loads (4..7 bytes) or three single bytes
// (1..3).
inline std::uint64_t tail(const unsigned char* p, std::size_t size) noexcept {
  const std::size_t r = size & 7;
  if (r == 0) return 0;
  if (size >= 8) return load64(p + size - 8) >> (64 - 8 * r);
  if (r >= 4) return load32(p) | load32(p + r - 4) << (8 * (r - 4));
  return std::uint64_t{p[0]} | std::uint64_t{p[r / 2]} << (8 * (r / 2)) |
         std::uint64_t{p[r - 1]} << (8 * (r - 1));
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  template <int Rounds>
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    for (int i = 0; i < Rounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace sip

// sip_hash: SipHash-C-D of `data` under `key` (C rounds per 8-byte word, D
// to finish). The index uses 1-3; 2-4 is the variant published with test
// values, by which the rounds are checked.
template <int C, int D>
std::uint64_t sip_hash(const SipKey& key, std::string_view data) noexcept {
  sip::State s{key.k0 ^ 0x736f6d6570736575, key.k1 ^ 0x646f72616e646f6d,
               key.k0 ^ 0x6c7967656e657261, key.k1 ^ 0x7465646279746573};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  const unsigned char* const whole_end = p + (size & ~std::size_t{7});
  for (const unsigned char* w = p; w != whole_end; w += 8) s.absorb<C>(sip::load64(w));
  s.absorb<C>(std::uint64_t{size} << 56 | sip::tail(p, size));
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// fresh_hash_key: 16 bytes from getrandom, or, when the kernel cannot give
// them without waiting (its pool not yet seeded, early in boot) or at all,
// fallback_hash_key(). Never blocks.
[[nodiscard]] SipKey fresh_hash_key() noexcept;

// fallback_hash_key: a key mixed from what differs between processes and
// runs, none of it secret on its own: the kernel's random bytes for this
// program's start, where the program and its stack were placed, the clocks,
// the process and thread, and a count of the calls (so that no two calls in
// one process give the same key).
[[nodiscard]] SipKey fallback_hash_key() noexcept;

// process_hash_key: the key of every KeyIndex in this process, made by
// fresh_hash_key on first use.
[[nodiscard]] const SipKey& process_hash_key() noexcept;

// Open addressing, load kept at most 3/4. A slot holds 32 bits of the key's
// hash (above) and member index + 1 (below; 0 is empty): a probe looks at a
// member's key only when the hash bits match, and growing the table never
// rehashes a key, so a large object of distinct keys does not pay a cache
// miss into the members for every slot it passes.
class KeyIndex {
 public:
  static constexpr std::size_t kLinearLimit = 8;

  // prefetch: starts loading the slot where `key` will be looked up, so that
  // the miss overlaps the reading of the member's value.
  void prefetch(std::string_view key) noexcept {
    if (slots_.empty()) return;
    pending_ = hash(key);
    __builtin_prefetch(&slots_[pending_ & mask_]);
  }

  // find: the member named `key`, or nullptr. `key` is the one last
  // prefetched, if the table was built then.
  Member* find(std::span<Member> object, std::string_view key) {
    if (object.size() > kLinearLimit) return find_in_table(object, key);
    probes_ += object.size();  // at most; counted once, off the scan
    for (auto& m : object)
      if (m.key == key) return &m;
    return nullptr;
  }

  // added: the member just appended at the back of `object`, under the key
  // that find() has just missed.
  void added(std::span<const Member> object) {
    if (slots_.empty()) return;  // still linear, or built on first lookup
    const std::uint64_t s = slot(missed_, static_cast<std::uint32_t>(object.size() - 1));
    if (object.size() * 4 > slots_.size() * 3) {
      grow(object.size(), s);
      return;
    }
    ++probes_;
    slots_[vacant_] = s;
  }

  // probes: how many members (while linear, each lookup counted as a full
  // scan) and slots (after) this index has looked at, in lookups and in
  // placing members: its whole work, which stays proportional to the number
  // of members whatever the keys.
  [[nodiscard]] std::size_t probes() const noexcept { return probes_; }

 private:
  // The table's slots keep the low 32 bits: enough for any table a frame
  // can fill.
  std::uint32_t hash(std::string_view key) const noexcept {
    return static_cast<std::uint32_t>(sip_hash<1, 3>(key_, key));
  }
  static std::uint64_t slot(std::uint32_t h, std::uint32_t index) noexcept {
    return std::uint64_t{h} << 32 | (std::uint64_t{index} + 1);
  }
  static std::uint32_t hash_of(std::uint64_t s) noexcept {
    return static_cast<std::uint32_t>(s >> 32);
  }
  static std::size_t index_of(std::uint64_t s) noexcept {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(s) - 1);
  }
  Member* find_in_table(std::span<Member> object, std::string_view key) {
    const bool prefetched = !slots_.empty();
    if (slots_.empty()) build(object);
    const std::uint32_t h = prefetched ? pending_ : hash(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      ++probes_;
      const std::uint64_t s = slots_[i];
      if (s == 0) {
        // The slot the key would take: added() fills it without hashing
        // the key or walking its run of slots again.
        vacant_ = i;
        missed_ = h;
        return nullptr;
      }
      if (hash_of(s) == h && object[index_of(s)].key == key) return &object[index_of(s)];
    }
  }
  static std::size_t table_size(std::size_t members) noexcept {
    std::size_t n = 16;
    while (n < members * 2) n *= 2;
    return n;
  }
  void build(std::span<const Member> object) {
    // A copy of the key, taken when the table is first built, keeps the
    // once-only initialisation's check out of every hash.
    key_ = process_hash_key();
    slots_.assign(table_size(object.size()), 0);
    mask_ = slots_.size() - 1;
    for (std::uint32_t i = 0; i < object.size(); ++i) place(slot(hash(object[i].key), i));
  }
  // grow: a larger table for `members` members, the last of them `last`,
  // which is not in the old table yet.
  void grow(std::size_t members, std::uint64_t last) {
    std::vector<std::uint64_t> old(table_size(members), 0);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const std::uint64_t s : old)
      if (s != 0) place(s);
    place(last);
  }
  void place(std::uint64_t s) {
    std::size_t i = hash_of(s) & mask_;
    for (++probes_; slots_[i] != 0; ++probes_) i = (i + 1) & mask_;
    slots_[i] = s;
  }

  std::vector<std::uint64_t> slots_;
  SipKey key_;
  std::size_t mask_ = 0;
  std::uint32_t pending_ = 0;  // hash(key) of the last prefetch
  std::size_t vacant_ = 0;     // where the key find() last missed goes
  std::uint32_t missed_ = 0;   // and its hash
  std::size_t probes_ = 0;
};

}  // namespace qor::json::detail
