// The hash-keyed engine the four hash kinds share (perfect hash, closed and
// compact hash, hashed dictionary). Each key is reduced to its hash pair;
// the items are sorted by the first word, each group of one first word keeps
// one representative and sends the rest to a side table, a minimal perfect
// hash over the distinct first words gives every representative its slot,
// and the kind writes its own payload per slot (the stored key and tag, a
// fingerprint, nothing, a rank). Lookups run the same way backwards: hash,
// evaluate the minimal perfect hash a block at a time, test the slot's
// payload, fall back on the side table.
//
// The streamed intake, spill and merge of the keyless kinds live in
// compact_hash/scratch.hpp, over the pairs and sort defined here.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hash.hpp"
#include "mphf.hpp"
#include "pause.hpp"
#include "streamed_keys.hpp"
#include "threads.hpp"

namespace quorvale::hash_engine {

// A key's hash pair, or (for the kinds that keep their keys or ranks) a
// first word and the item it belongs to; pairs order by the first word,
// then the second.
using Pair = hash::HashPair;
inline bool pair_less(const Pair& a, const Pair& b) noexcept {
  return a.first != b.first ? a.first < b.first : a.second < b.second;
}

// Written for an absent key in packed id arrays; never an id.
inline constexpr std::uint32_t MISSING = 0xffffffffu;
// The first word the slot pass leaves on a pair that is not its group's representative.
inline constexpr std::uint64_t NOT_REPRESENTATIVE = ~std::uint64_t{0};
// Pairs a worker takes at least before the sort or the slot pass goes parallel.
inline constexpr std::size_t PAIRS_PER_WORKER = 4096;
inline constexpr std::size_t SORT_BUCKETS = 256;
// Keys a worker hashes at least before hashing goes parallel.
inline constexpr std::size_t HASH_CHUNK = 1 << 14;

// ---- building ----

// The hash pairs of keys[0..n) into out[0..n), in key order, on up to the
// context's workers in chunks of HASH_CHUNK keys; its probe is asked before
// each chunk and as the keys' bytes are read.
void hash_keys_into(std::span<const std::string_view> keys, Pair* out, const BuildContext& context);
// The same appended to `out`; a batch of one chunk is hashed straight into
// it, on the calling thread.
void append_hashes(std::span<const std::string_view> keys, std::vector<Pair>& out, std::size_t threads = 0);
inline std::vector<Pair> hash_keys(std::span<const std::string_view> keys, const BuildContext& context) {
  std::vector<Pair> pairs(keys.size());
  hash_keys_into(keys, pairs.data(), context);
  return pairs;
}

// The work a step over one pair is charged: its bytes and the item.
inline constexpr std::uint64_t PAIR_WORK = sizeof(Pair) + 1;

// Counts the items of each bucket (bucket(x) ascending with the item order)
// and moves each item into its bucket's range, in place; start[b] ..
// start[b + 1] is then bucket b. `cursor` is scratch of `buckets` places.
// `meter`, when given, is charged each item counted and each move (the items
// are only swapped, so a stop leaves them all, in no useful order).
template <class T, class Bucket>
void partition_in_place(T* a, std::size_t n, std::size_t buckets, Bucket&& bucket, std::size_t* start,
                        std::size_t* cursor, Pacer* meter) {
  constexpr std::uint64_t WORK = sizeof(T) + 1;
  std::fill(start, start + buckets + 1, 0);
  if (meter) {
    charged_loop(*meter, 0, n, WORK, [&](std::size_t i) { ++start[bucket(a[i]) + 1]; });
  } else {
    for (std::size_t i = 0; i < n; ++i) ++start[bucket(a[i]) + 1];
  }
  for (std::size_t b = 1; b <= buckets; ++b) start[b] += start[b - 1];
  std::copy(start, start + buckets, cursor);
  for (std::size_t b = 0; b < buckets; ++b) {
    while (cursor[b] < start[b + 1]) {
      // A bucket's loop may place most of the other buckets' items: each
      // step is charged, not the bucket.
      if (meter) meter->step(WORK);
      const std::size_t to = bucket(a[cursor[b]]);
      if (to == b) {
        ++cursor[b];
      } else {
        std::swap(a[cursor[b]], a[cursor[to]]);
        ++cursor[to];
      }
    }
  }
}

// Sorts the pairs ascending in place: on the calling thread below
// min(workers, 256) * 4096 pairs (the context's workers), else spread over
// that many buckets by the first word's top bits and the buckets sorted on
// workers. Every pass over the pairs is charged to a meter of the context's
// probe (one a thread), so that no order of the pairs, repeats included,
// runs long between two asks.
void sort_run(std::span<Pair> pairs, const BuildContext& context);

// Drops the repeats of sorted pairs (as std::unique), charging `meter`.
void drop_repeats(std::vector<Pair>& pairs, Pacer& meter);

// Over sorted pairs whose groups lead with their representative, and the
// hash built on their distinct first words: each representative's first word
// becomes its slot, every other pair's NOT_REPRESENTATIVE. Chunks of at
// least 4096 pairs run on the context's workers, each charging a meter of
// its probe block by block.
void slots_in_place(std::span<Pair> pairs, const Mphf& mph, const BuildContext& context);

// A side-table item: a pair whose first word an earlier pair of its group
// also has, and its id (one of the tail ids m, m + 1, ...).
struct SideEntry {
  std::uint64_t first;
  std::uint64_t second;
  std::uint32_t id;
  bool operator==(const SideEntry&) const = default;
};

// Settles a group of several pairs of one first word, in pair order: moves
// the pair that represents it to the front and the pairs that stay in the
// index behind it, and returns how many stay (the others are dropped). The
// rule charges `meter` the work it does beyond a look at each pair (the
// bytes of the keys it compares).
using GroupRule = std::function<std::size_t(std::span<Pair> group, Pacer& meter)>;

// What the engine makes of its pairs: the pairs sorted, exact repeats
// dropped, each group settled (by default the pair with the smallest second
// word represents it and all stay), then given their slots in place
// (NOT_REPRESENTATIVE for side pairs); the side table in pair order with
// its tail ids; the hash over the m distinct first words (none when there
// are no pairs). The steps run on the context's workers, its probe asked
// between them and inside the hash's.
struct Slotted {
  std::vector<SideEntry> side;
  std::optional<Mphf> mph;
  std::uint64_t n = 0;
  std::uint64_t m = 0;
};
Slotted slot_pairs(std::vector<Pair>& pairs, const char* too_many, const BuildContext& context, const GroupRule& rule);

// The check that closes a build: every representative's slot lies below m
// and is taken once, else Format `not_minimal`.
class SlotsTaken {
 public:
  SlotsTaken(std::uint64_t m, const char* not_minimal)
      : taken_(static_cast<std::size_t>((m + 63) / 64), 0), m_(m), not_minimal_(not_minimal) {}
  void take(std::uint64_t slot) {
    if (slot >= m_) throw IndexError::format(not_minimal_);
    std::uint64_t& word = taken_[static_cast<std::size_t>(slot >> 6)];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    if (word & bit) throw IndexError::format(not_minimal_);
    word |= bit;
  }

 private:
  std::vector<std::uint64_t> taken_;
  std::uint64_t m_;
  const char* not_minimal_;
};

// The check over slotted pairs; on_slot(slot, second) sees each
// representative that passes.
template <class OnSlot>
void check_slots(std::span<const Pair> slotted, std::uint64_t m, const char* not_minimal, OnSlot&& on_slot) {
  SlotsTaken taken(m, not_minimal);
  for (const Pair& p : slotted) {
    if (p.first == NOT_REPRESENTATIVE) continue;
    taken.take(p.first);
    on_slot(p.first, p.second);
  }
}

// ---- packed per-slot tables ----

// Stores `value` (its low `bits` bits) into slot `slot` of a packed table of
// `bits`-bit slots, least significant bit first, into zero bits. A slot past
// the table is a broken invariant.
void write_fp(std::span<unsigned char> table, std::uint64_t slot, std::uint32_t bits, std::uint64_t value);

// Whether slot `slot` of such a table holds the low `bits` bits of `second`;
// no match when the slot does not lie inside the table.
bool fp_matches(std::span<const unsigned char> table, std::uint64_t slot, std::uint32_t bits,
                std::uint64_t second) noexcept;

// The low `bits` bits of a word (all of them for 64).
inline std::uint64_t low_bits(std::uint64_t v, std::uint32_t bits) noexcept {
  return bits >= 64 ? v : v & ((std::uint64_t{1} << bits) - 1);
}

// The id of the side entry holding exactly this pair, in a table sorted by
// (first, second).
std::optional<std::uint32_t> side_search(std::span<const SideEntry> side, std::uint64_t first,
                                         std::uint64_t second) noexcept;

// ---- loading ----

// Whether the ids of a blob's `count` side records (`stride` bytes each, a
// little-endian u32 id at `id_at` within each; count <= n) are exactly the
// tail n - count .. n - 1, each once. One pass in table order with a bit per
// record, nothing copied or sorted: the loaders test the ids here, where
// their messages rank, and take the table in only once every bound the
// header sets has held.
bool side_ids_are_tail(const unsigned char* records, std::uint64_t count, std::size_t stride, std::size_t id_at,
                       std::uint64_t n, const Pause& pause);

// Sorts `items` by `less` in place, calling `pause` as it goes: ranges are
// split about the median of three until they hold 256 items or fewer,
// each sorted whole; a range split too often for its size is heap-sorted
// instead, so that no order of the items makes the work quadratic. Every
// comparison is charged, the scans of a split and the heap's making
// included, so that no order of the items (a crafted table's) runs long
// between two pauses. The same order as std::sort wherever `less` is a
// total order.
template <class T, class Less>
void sort_pausing(std::vector<T>& items, Less less, const Pause& pause) {
  constexpr std::size_t LEAF = std::size_t{1} << 8;
  struct Range {
    std::size_t lo, hi;
    unsigned splits_left;
  };
  T* const a = items.data();
  Pacer pacer(pause);
  std::vector<Range> todo{{0, items.size(), 2 * static_cast<unsigned>(std::bit_width(items.size()))}};
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    const std::size_t len = r.hi - r.lo;
    const std::uint64_t depth = std::bit_width(len);
    if (len <= LEAF) {
      // Charged as std::sort's worst case, a few comparisons an item each
      // halving: some orders make it fall back on its own heap sort.
      std::sort(a + r.lo, a + r.hi, less);
      pacer.step(8 * len * depth);
      continue;
    }
    if (r.splits_left == 0) {
      // Made one push at a time rather than by make_heap, which would take
      // the whole range between two pauses.
      T* const h = a + r.lo;
      for (std::size_t end = 2; end <= len; ++end) {
        std::push_heap(h, h + end, less);
        pacer.step(depth);
      }
      for (std::size_t end = len; end > 1; --end) {
        std::pop_heap(h, h + end, less);
        pacer.step(3 * depth);
      }
      continue;
    }
    // The median of the first, middle and last items, put in that order,
    // splits on the middle one's value: both sides end up non-empty.
    const std::size_t mid = r.lo + len / 2;
    if (less(a[mid], a[r.lo])) std::swap(a[mid], a[r.lo]);
    if (less(a[r.hi - 1], a[mid])) {
      std::swap(a[r.hi - 1], a[mid]);
      if (less(a[mid], a[r.lo])) std::swap(a[mid], a[r.lo]);
    }
    const T pivot = a[mid];
    std::size_t i = r.lo - 1, j = r.hi;
    for (;;) {
      do {
        ++i;
        pacer.step();
      } while (less(a[i], pivot));
      do {
        --j;
        pacer.step();
      } while (less(pivot, a[j]));
      if (i >= j) break;
      std::swap(a[i], a[j]);
    }
    todo.push_back({r.lo, j + 1, r.splits_left - 1});
    todo.push_back({j + 1, r.hi, r.splits_left - 1});
  }
}

// A blob's `count` side records (`stride` bytes each) taken in as entries,
// decode(record) each, ordered by `less`. Our writers store the table in
// that order, so a table that is checked ascending as it is copied is kept
// as it is; only one that is not gets sorted. `pause` is called between
// chunks of the copy and the sort.
template <class Entry, class Decode, class Less>
std::vector<Entry> take_side(const unsigned char* records, std::size_t count, std::size_t stride, Decode decode,
                             Less less, const Pause& pause) {
  // Reserved, not filled first: the pages come in as the copy writes them,
  // between its pauses.
  std::vector<Entry> side;
  side.reserve(count);
  bool ascending = true;
  Pacer pacer(pause);
  for (std::size_t i = 0; i < count; ++i) {
    side.push_back(decode(records + stride * i));
    if (i > 0 && less(side[i], side[i - 1])) ascending = false;
    pacer.step();
  }
  if (!ascending) sort_pausing(side, less, pause);
  return side;
}

// ---- lookups ----

// A batch hashed block by block, the hash evaluated over each block at once:
// visit(at, len, second, slots) for keys at .. at + len - 1, with their
// second words and slots. Blocks keep the words and slots in cache.
template <class KeyAt, class Visit>
void evaluate_blocks(const Mphf& mph, std::size_t count, KeyAt&& key_at, Visit&& visit) {
  constexpr std::size_t BLOCK = 4096;
  // Left unzeroed: every block writes the words and slots it reads, and a
  // batch paced in stretches comes here once a stretch. The three arrays are
  // a cache line apart beyond a multiple of 4 KiB, so that the same item of
  // each never shares a cache set or a store's 4 KiB alias.
  constexpr std::size_t SKEW = 8;
  const std::size_t width = std::min(count, BLOCK) + SKEW;
  const std::unique_ptr<std::uint64_t[]> words = std::make_unique_for_overwrite<std::uint64_t[]>(3 * width);
  std::uint64_t* const first = words.get();
  std::uint64_t* const second = first + width;
  std::uint64_t* const slots = second + width;
  for (std::size_t at = 0; at < count; at += BLOCK) {
    const std::size_t len = std::min(BLOCK, count - at);
    for (std::size_t i = 0; i < len; ++i) {
      const hash::HashPair h = hash::hash_pair(std::string_view(key_at(at + i)));
      first[i] = h.first;
      second[i] = h.second;
    }
    mph.index_all_into(std::span<const std::uint64_t>(first, len), slots);
    visit(at, len, second, slots);
  }
}

// evaluate_blocks over a packed table of `slot_bits`-bit slots, each key
// visited as visit(i, slot, second) in order, the table bytes of the slot a
// few keys ahead asked for before the current key is tested.
template <class KeyAt, class Visit>
void evaluate_reading_ahead(const Mphf& mph, std::size_t count, KeyAt&& key_at, std::span<const unsigned char> table,
                            std::uint64_t slot_bits, Visit&& visit) {
  evaluate_blocks(mph, count, key_at,
                  [&](std::size_t at, std::size_t len, const std::uint64_t* second, const std::uint64_t* slots) {
                    constexpr std::size_t AHEAD = 16;
                    for (std::size_t i = 0; i < len; ++i) {
                      if (i + AHEAD < len) {
                        const std::uint64_t byte = (slots[i + AHEAD] * slot_bits) >> 3;
                        if (byte < table.size()) __builtin_prefetch(table.data() + byte);
                      }
                      visit(at + i, slots[i], second[i]);
                    }
                  });
}

// The batched lookup of a kind with a packed per-slot table: each key of the
// batch (key_at(i) gives key i's bytes) as emit(i, answer). Without a hash
// every key gets `none`; with a side table each key goes through `one(key)`;
// otherwise the hash is evaluated block by block, reading ahead in the table,
// and `at_slot(slot, second)` answers.
template <class Answer, class KeyAt, class One, class AtSlot, class Emit>
void lookup_batch(const Mphf* mph, bool has_side, std::span<const unsigned char> table, std::uint64_t slot_bits,
                  Answer none, std::size_t count, KeyAt&& key_at, One&& one, AtSlot&& at_slot, Emit&& emit) {
  if (!mph) {
    for (std::size_t i = 0; i < count; ++i) emit(i, none);
    return;
  }
  if (has_side) {
    for (std::size_t i = 0; i < count; ++i) emit(i, one(std::string_view(key_at(i))));
    return;
  }
  evaluate_reading_ahead(*mph, count, key_at, table, slot_bits,
                         [&](std::size_t i, std::uint64_t slot, std::uint64_t second) { emit(i, at_slot(slot, second)); });
}

// ---- streamed builds ----

// Hash pairs of a streamed build, one at a time, in any order, repeats allowed.
class PairSource {
 public:
  virtual ~PairSource() = default;
  virtual bool next(Pair& out) = 0;
};

}  // namespace quorvale::hash_engine
