#include "double_array.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "charcode.hpp"
#include "hash.hpp"
#include "lead_bytes.hpp"
#include "pages.hpp"
#include "string_sort.hpp"
#include "threads.hpp"
#include "utf8.hpp"

namespace quorvale {

using namespace double_array;

namespace {

[[noreturn]] void fail(const char* message) { throw IndexError::format(message); }

}  // namespace

// ---------------------------------------------------------------------------
// Loading.

// The walk's loop starts on a cache line of its own: where it happens to lie
// across one more line (as it does when code elsewhere moves it), every
// load_mmap over a large array costs some 6 % more CPU for the same
// instructions.
#if defined(__GNUC__) && !defined(__clang__)
#define QV_LOOP_ON_A_LINE [[gnu::optimize("align-loops=64")]]
#else
#define QV_LOOP_ON_A_LINE
#endif
QV_LOOP_ON_A_LINE bool double_array::slots_malformed(const unsigned char* slots, std::uint64_t S, std::uint64_t L,
                                                     std::uint64_t K) noexcept {
  const std::uint64_t e = S > L ? S - L - 1 : 0;
  // Branch-free, so the loop runs at memory speed over large arrays.
  std::uint64_t bad = 0;
  for (std::uint64_t i = 0; i < S; ++i) {
    const std::uint64_t w = load_le64(slots + 8 * i);
    const std::uint64_t final_bit = (w >> 16) & 1;
    const std::uint64_t leaf = (w >> 17) & 1;
    const std::uint64_t base = base_of(w);
    const std::uint64_t id = w >> ID_SHIFT;
    bad |= static_cast<std::uint64_t>((w & LABEL_BITS) == 0) & static_cast<std::uint64_t>(w != 0);
    bad |= (final_bit ^ 1) & static_cast<std::uint64_t>(id != 0);
    bad |= final_bit & static_cast<std::uint64_t>(id >= K);
    bad |= leaf & (static_cast<std::uint64_t>(final_bit == 0) | static_cast<std::uint64_t>(base != 0));
    bad |= (leaf ^ 1) & static_cast<std::uint64_t>(base > e);
  }
  return bad != 0;
}

DoubleArrayIndex::DoubleArrayIndex(blob::SharedBytes blob, blob::SharedBytes slots, blob::SharedBytes code,
                                   std::vector<Supplementary> supplementary, bool has_empty, std::uint32_t empty_id,
                                   std::uint64_t key_count)
    : blob_(std::move(blob)),
      slots_(std::move(slots)),
      code_table_(std::move(code)),
      slot_(slots_.data()),
      code_(code_table_.data()),
      code_len_(code_table_.size() / 2),
      supplementary_(std::move(supplementary)),
      has_empty_(has_empty),
      empty_id_(empty_id),
      key_count_(key_count),
      leads_(std::make_unique<LeadsCell>()) {}

DoubleArrayIndex DoubleArrayIndex::from_shared(blob::SharedBytes bytes, bool verify, const Pause& pause) {
  return parse(std::move(bytes), verify, pause, true);
}

DoubleArrayIndex DoubleArrayIndex::parse(blob::SharedBytes bytes, bool verify, const Pause& pause, bool walk_slots) {
  FRAME.open(bytes.bytes(), verify, pause);
  const unsigned char* b = bytes.data();
  const std::uint64_t len = bytes.size();
  for (std::size_t i = 48; i < 60; ++i)
    if (b[i] != 0) fail("double-array: reserved header bytes set");
  const std::uint64_t K = load_le64(b + 4);
  const std::uint64_t empty = load_le64(b + 12);
  const std::uint64_t S = load_le64(b + 20);
  const std::uint64_t C = load_le32(b + 28);
  const std::uint64_t P = load_le32(b + 32);
  const std::uint64_t L = load_le32(b + 36);
  if (K > MAX_KEYS) fail("double-array: more keys than ids can name");
  if (empty != NO_EMPTY && empty >= K) fail("double-array: the empty key's id is past the end");
  if (S > MAX_SLOTS) fail("double-array: more slots than bases can name");
  if (C > MAX_CODE_TABLE || P > MAX_SUPPLEMENTARY) fail("double-array: code table length out of range");
  if (L > MAX_LABEL || (L == 0) != (S == 0) || L >= std::max<std::uint64_t>(S, 1))
    fail("double-array: label range out of range");
  // Every count is bounded above, so this sum cannot overflow.
  if (len != HEADER_LEN + 8 * S + 2 * C + 8 * P) fail("double-array: section lengths do not meet the blob's");
  if (verify) FRAME.check_payload(bytes.bytes(), pause);

  const std::size_t code_at = HEADER_LEN + 8 * S;
  const std::size_t supp_at = code_at + 2 * C;
  std::uint16_t widest = 0;
  for (std::size_t c = 0; c < C; ++c) widest = std::max(widest, load_le16(b + code_at + 2 * c));
  if (widest > L) fail("double-array: a code-table label past the largest");
  std::vector<Supplementary> supplementary;
  supplementary.reserve(P);
  for (std::size_t i = 0; i < P; ++i) {
    const std::uint32_t cp = load_le32(b + supp_at + 8 * i);
    const std::uint32_t label = load_le32(b + supp_at + 8 * i + 4);
    if (cp < 0x10000 || cp > 0x10ffff || (i > 0 && cp <= supplementary.back().code_point))
      fail("double-array: supplementary characters out of range or order");
    if (label == 0 || label > L) fail("double-array: a supplementary label out of range");
    supplementary.push_back({cp, static_cast<std::uint16_t>(label)});
  }
  if (walk_slots && slots_malformed(b + HEADER_LEN, S, L, K))
    fail("double-array: a slot names a row past the array or an id past the end, or holds bits no build sets");

  blob::SharedBytes slots = bytes.slice(HEADER_LEN, 8 * S);
  blob::SharedBytes code = bytes.slice(code_at, 2 * C);
  return DoubleArrayIndex(std::move(bytes), std::move(slots), std::move(code), std::move(supplementary),
                          empty != NO_EMPTY, static_cast<std::uint32_t>(empty == NO_EMPTY ? 0 : empty), K);
}

// ---------------------------------------------------------------------------
// Building.

namespace {

constexpr std::uint32_t NO_ID = UINT32_MAX;

// The trie, nodes in breadth-first order with the root first; the children
// of node i are the nodes first_child[i]..first_child[i + 1] - 1, in
// ascending label order. The tables are sized for the most nodes the keys
// may make and written only as far as the nodes they make.
struct Trie {
  Pages<std::uint16_t> label;
  Pages<std::uint32_t> id;
  Pages<std::uint32_t> first_child;
  std::size_t nodes = 0;
  std::size_t size() const noexcept { return nodes; }
  std::uint32_t children(std::size_t i) const noexcept { return first_child[i + 1] - first_child[i]; }
};

// Keys as label sequences: key i is labels[offsets[i] .. offsets[i + 1]).
struct Sequences {
  Pages<std::uint16_t> labels;
  std::vector<std::uint64_t> offsets;
  std::span<const std::uint16_t> of(std::size_t i) const noexcept {
    return {labels.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
};

// Builds the trie breadth first over ranges of the non-empty keys, which
// come in ascending byte order: the keys below a node are a range in any
// order that compares character by character, a proper prefix first, and
// each node's children, runs of one character at its depth, are put in
// ascending label order.
Trie make_trie(const Sequences& seq, std::size_t first, std::size_t n, const StopProbe& stop) {
  Pacer meter(stop);
  struct Range {
    std::uint32_t lo, hi, depth;
  };
  struct Run {
    std::uint16_t label;
    std::uint32_t lo, hi;
  };
  std::vector<Run> runs;
  // A node for the root and at most one for every label of every key.
  const std::size_t most = seq.labels.size() + 1;
  Trie t;
  t.label = Pages<std::uint16_t>::allocate(most);
  t.id = Pages<std::uint32_t>::allocate(most);
  t.first_child = Pages<std::uint32_t>::allocate(most + 1);
  Pages<Range> ranges = Pages<Range>::allocate(most);
  std::uint16_t* const label = t.label.data();
  std::uint32_t* const id = t.id.data();
  std::uint32_t* const first_child = t.first_child.data();
  const std::uint16_t* const labels = seq.labels.data();
  const std::uint64_t* const offsets = seq.offsets.data();
  std::size_t size = 1;
  label[0] = 0;
  id[0] = NO_ID;
  ranges[0] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(n), 0};
  auto add = [&](std::uint16_t x, std::uint32_t lo, std::uint32_t hi, std::uint32_t depth) {
    // Every node but the root takes a slot of its own below 2^23.
    if (size >= MAX_SLOTS) fail(MSG_TOO_MANY_SLOTS);
    label[size] = x;
    id[size] = NO_ID;
    ranges[size] = {lo, hi, depth};
    ++size;
  };
  for (std::size_t node = 0; node < size; ++node) {
    auto [lo, hi, depth] = ranges[node];
    meter.step(std::uint64_t{hi - lo} + 1);
    first_child[node] = static_cast<std::uint32_t>(size);
    if (lo < hi && offsets[lo + 1] - offsets[lo] == depth) id[node] = lo++;
    if (hi - lo == 1) {
      // One key below: one child, no run to find or order (the tail of a
      // long key is a chain of these).
      add(labels[offsets[lo] + depth], lo, hi, depth + 1);
      continue;
    }
    runs.clear();
    while (lo < hi) {
      const std::uint16_t x = seq.of(lo)[depth];
      std::uint32_t run = lo + 1;
      while (run < hi && seq.of(run)[depth] == x) ++run;
      runs.push_back({x, lo, run});
      lo = run;
    }
    if (runs.size() > 1)
      std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.label < b.label; });
    for (const Run& r : runs) add(r.label, r.lo, r.hi, depth + 1);
  }
  first_child[size] = static_cast<std::uint32_t>(size);
  t.nodes = size;
  return t;
}

// First-fit placement of every node's children into the slot array.
class Placer {
  // The bitmaps cover the words the placement has reached so far and grow
  // as it reaches further (every word past them is clear): a small build
  // clears a few hundred bytes, not the megabyte that every slot a blob may
  // have would take.
  using Words = std::vector<std::uint64_t>;

 public:
  static constexpr std::size_t WINDOW = 32;  // words a window

  explicit Placer(std::uint64_t L)
      : L_(L),
        words_(131108 + L / 64),
        summary_words_(words_ / 64 + 2),
        first_label_(L + 1),
        last_window_((MAX_SLOTS - L) / 64) {
    reach(static_cast<std::size_t>(L / 64) + 1);  // the root's children
    occupied_[0] = 1;  // slot 0: the root has no slot
    taken_[0] = 1;     // base 0: the root's
    for (std::uint64_t c = 0; c <= L; ++c) first_label_[c] = static_cast<std::uint32_t>(c);
  }

  void occupy(std::uint64_t p) noexcept {
    std::uint64_t& w = occupied_[p >> 6];
    w |= std::uint64_t{1} << (p & 63);
    if (w == ~std::uint64_t{0}) summary_[p >> 12] &= ~(std::uint64_t{1} << ((p >> 6) & 63));
  }

  // The base of a node whose children have the labels `labels` (ascending).
  // Most nodes of long keys have one child: theirs is the short road.
  std::uint32_t place(std::span<const std::uint16_t> labels) {
    return labels.size() == 1 ? place_one(labels[0]) : place_many(labels);
  }
  // The bitmap words the searches went through since the last call: a wide
  // node over a large alphabet may look through many windows.
  std::uint64_t take_work() noexcept { return std::exchange(work_, 0); }

 private:
  std::uint32_t place_one(std::uint64_t c0);
  std::uint32_t place_many(std::span<const std::uint16_t> labels);
  // The lowest free slot, searched from the last one: every slot below it
  // is occupied, so it moves only once it is occupied itself.
  void advance_floor() {
    if (!((occupied_[floor_ >> 6] >> (floor_ & 63)) & 1)) return;
    const std::uint64_t fw = open_word(floor_ >> 6);
    if (fw >= words_) panic("a free slot lies inside the bitmap");
    reach(static_cast<std::size_t>(fw) + 1);
    floor_ = fw * 64 + static_cast<std::uint64_t>(__builtin_ctzll(~occupied_[fw]));
  }
  // Marks base taken, once it is known to fit the largest array.
  void claim(std::uint64_t base) {
    if (base + L_ > MAX_SLOTS - 1) fail(MSG_TOO_MANY_SLOTS);
    taken_[base >> 6] |= std::uint64_t{1} << (base & 63);
  }
  // The bitmaps made to hold at least `words` words (at most all of them).
  void reach(std::size_t words) {
    if (words > occupied_.size()) grow(words);
  }
  [[gnu::noinline]] void grow(std::size_t words) {
    words = std::min(std::max(words, 2 * occupied_.size()), words_);
    occupied_.resize(words, 0);
    taken_.resize(words, 0);
    summary_.resize((words + 63) / 64, ~std::uint64_t{0});
  }
  // A summary word: a set bit for every occupancy word with a clear bit.
  std::uint64_t summary(std::size_t s) const noexcept { return s < summary_.size() ? summary_[s] : ~std::uint64_t{0}; }
  // The first occupancy word at or after `word` that has a clear bit.
  std::uint64_t open_word(std::uint64_t word) const noexcept {
    std::size_t s = static_cast<std::size_t>(word >> 6);
    if (s >= summary_words_) return UINT64_MAX;
    std::uint64_t m = summary(s) & (~std::uint64_t{0} << (word & 63));
    while (m == 0) {
      if (++s == summary_words_) return UINT64_MAX;
      m = summary(s);
    }
    return s * 64 + static_cast<std::uint64_t>(__builtin_ctzll(m));
  }
  // Bits pos..pos+63 of a bitmap; positions below 0 read as set.
  static std::uint64_t bits_at(const Words& v, std::int64_t pos) noexcept {
    if (pos < 0) {
      if (pos <= -64) return ~std::uint64_t{0};
      const unsigned s = static_cast<unsigned>(-pos);
      return (v[0] << s) | ((std::uint64_t{1} << s) - 1);
    }
    const std::size_t w = static_cast<std::size_t>(pos >> 6);
    const unsigned s = static_cast<unsigned>(pos & 63);
    // Two shifts, so that s = 0 takes nothing from the next word.
    return (v[w] >> s) | ((v[w + 1] << 1) << (63 - s));
  }

  // The complement of bits pos..pos+2047 of a bitmap, as 32 words.
  static void shifted_not(const Words& v, std::int64_t pos, std::uint64_t* out) noexcept {
    if (pos < 0) {
      for (std::size_t j = 0; j < WINDOW; ++j) out[j] = ~bits_at(v, pos + 64 * static_cast<std::int64_t>(j));
      return;
    }
    const std::uint64_t* w = v.data() + (pos >> 6);
    const unsigned s = static_cast<unsigned>(pos & 63);
    for (std::size_t j = 0; j < WINDOW; ++j) out[j] = ~((w[j] >> s) | ((w[j + 1] << 1) << (63 - s)));
  }
  static std::optional<std::uint64_t> lowest(const std::uint64_t* cand, std::uint64_t first_word) noexcept {
    for (std::size_t j = 0; j < WINDOW; ++j)
      if (cand[j]) return (first_word + j) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(cand[j]));
    return std::nullopt;
  }

  std::uint64_t L_;
  std::size_t words_;          // occupancy words of the largest array
  std::size_t summary_words_;  // summary words over them
  Words occupied_;
  Words taken_;
  Words summary_;
  std::vector<std::uint32_t> first_label_;
  std::unordered_map<std::uint32_t, std::uint32_t> pairs_;
  std::unordered_map<std::u16string, std::uint32_t> sets_;
  std::uint64_t floor_ = 0;
  std::uint64_t last_window_;
  std::uint64_t work_ = 0;
};

// One child: the search of place_many for k = 1, where the first candidate
// settles it, the first-label cache is always armed and no other cache is
// read or written.
std::uint32_t Placer::place_one(std::uint64_t c0) {
  advance_floor();
  const std::uint64_t start = std::max<std::uint64_t>(floor_, first_label_[c0]);
  std::uint64_t p = 0;
  for (std::uint64_t w0 = open_word(start >> 6);; w0 = open_word(w0 + WINDOW)) {
    if (w0 > last_window_) fail(MSG_TOO_MANY_SLOTS);
    reach(static_cast<std::size_t>(w0 + WINDOW + L_ / 64 + 3));
    work_ += WINDOW;
    const std::int64_t pos0 = static_cast<std::int64_t>(w0 * 64) - static_cast<std::int64_t>(c0);
    // Only the start's own word holds slots below the start.
    std::uint64_t below_start = w0 == start >> 6 ? ~std::uint64_t{0} << (start & 63) : ~std::uint64_t{0};
    for (std::size_t j = 0; j < WINDOW; ++j) {
      const std::uint64_t c =
          ~occupied_[w0 + j] & ~bits_at(taken_, pos0 + 64 * static_cast<std::int64_t>(j)) & below_start;
      below_start = ~std::uint64_t{0};
      if (c) {
        p = (w0 + j) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(c));
        break;
      }
    }
    if (p) break;
  }
  first_label_[c0] = static_cast<std::uint32_t>(p);
  const std::uint64_t base = p - c0;
  claim(base);
  occupy(p);
  return static_cast<std::uint32_t>(base);
}

// Two children or more.
std::uint32_t Placer::place_many(std::span<const std::uint16_t> labels) {
  const std::size_t k = labels.size();
  const std::uint64_t c0 = labels[0];

  advance_floor();

  // Where to start: nothing below the caches' positions can succeed.
  const std::uint32_t pair_key = (static_cast<std::uint32_t>(c0) << 16) | labels[1];
  std::u16string set_key;
  std::uint64_t pair_at = 0, set_at = 0;
  if (auto it = pairs_.find(pair_key); it != pairs_.end()) pair_at = it->second;
  if (k >= 3) {
    set_key.assign(labels.begin(), labels.end());
    auto it = sets_.find(set_key);
    if (it != sets_.end()) set_at = it->second;
  }
  const std::uint64_t alone = std::max<std::uint64_t>(floor_, first_label_[c0]);
  const std::uint64_t start = std::max({alone, pair_at, set_at});
  bool first_armed = start == alone;
  bool pair_armed = std::max(alone, pair_at) >= set_at;

  // Windows of 32 words from the first open word at or after start. Every
  // cache update and the choice take the lowest candidate of the window.
  std::uint64_t p = 0;  // slot 0 is never free, so 0 means none yet
  std::uint64_t cand[WINDOW];
  for (std::uint64_t w0 = open_word(start >> 6);; w0 = open_word(w0 + WINDOW)) {
    if (w0 > last_window_) fail(MSG_TOO_MANY_SLOTS);
    // The window's words and the next, each shifted by up to L slots.
    reach(static_cast<std::size_t>(w0 + WINDOW + L_ / 64 + 3));
    work_ += WINDOW;
    const std::int64_t pos0 = static_cast<std::int64_t>(w0 * 64);
    shifted_not(taken_, pos0 - static_cast<std::int64_t>(c0), cand);
    if (w0 == start >> 6) cand[0] &= ~std::uint64_t{0} << (start & 63);
    std::uint64_t any = 0;
    for (std::size_t j = 0; j < WINDOW; ++j) any |= (cand[j] &= ~occupied_[w0 + j]);
    if (!any) continue;
    if (first_armed) {
      first_label_[c0] = static_cast<std::uint32_t>(*lowest(cand, w0));
      first_armed = false;
    }
    for (std::size_t i = 1; i < k && any; ++i) {
      work_ += WINDOW;
      std::uint64_t mask[WINDOW];
      shifted_not(occupied_, pos0 + static_cast<std::int64_t>(labels[i] - c0), mask);
      any = 0;
      for (std::size_t j = 0; j < WINDOW; ++j) any |= (cand[j] &= mask[j]);
      if (i == 1 && pair_armed && any) {
        pairs_[pair_key] = static_cast<std::uint32_t>(*lowest(cand, w0));
        pair_armed = false;
      }
    }
    if (any) {
      p = *lowest(cand, w0);
      break;
    }
  }

  if (k >= 3) sets_[std::move(set_key)] = static_cast<std::uint32_t>(p);
  const std::uint64_t base = p - c0;
  claim(base);
  for (std::uint16_t c : labels) occupy(base + c);
  return static_cast<std::uint32_t>(base);
}

}  // namespace

bool double_array::surely_more_distinct(std::span<const std::string_view> keys, std::uint64_t limit,
                                        const BuildContext& context) {
  const std::size_t n = keys.size();
  if (n <= limit) return false;
  const StopProbe& stop = context.stop;
  const std::size_t threads = context.workers();
  // The keys' hashes dealt into buckets by their top byte (each slice of
  // the keys hashed twice, to count and then to place, so that only the
  // hashes are ever held), then each bucket sorted and its distinct hashes
  // counted.
  constexpr std::size_t BUCKETS = 256;
  constexpr std::size_t SLICE = std::size_t{1} << 16;
  const std::size_t slices = (n + SLICE - 1) / SLICE;
  auto slice = [&](std::size_t s) { return keys.subspan(s * SLICE, std::min(SLICE, n - s * SLICE)); };
  auto hash_of = [](std::string_view key) { return hash::hash_pair(key).first; };
  std::vector<std::array<std::size_t, BUCKETS>> at(slices);
  parallel_claims(slices, threads, [&](std::size_t s) {
    Pacer meter(stop);
    at[s].fill(0);
    for (std::string_view key : slice(s)) {
      meter.step(key.size() + 1);
      ++at[s][hash_of(key) >> 56];
    }
  });
  std::array<std::size_t, BUCKETS + 1> start{};
  for (std::size_t b = 0, pos = 0; b < BUCKETS; ++b) {
    start[b] = pos;
    for (std::size_t s = 0; s < slices; ++s) {
      const std::size_t count = at[s][b];
      at[s][b] = pos;
      pos += count;
    }
    start[b + 1] = pos;
  }
  std::vector<std::uint64_t> hashes(n);
  parallel_claims(slices, threads, [&](std::size_t s) {
    Pacer meter(stop);
    for (std::string_view key : slice(s)) {
      meter.step(key.size() + 1);
      const std::uint64_t h = hash_of(key);
      hashes[at[s][h >> 56]++] = h;
    }
  });
  std::atomic<std::uint64_t> distinct{0};
  parallel_claims(BUCKETS, threads, [&](std::size_t b) {
    stop_if(stop);
    const auto first = hashes.begin() + static_cast<std::ptrdiff_t>(start[b]);
    const auto last = hashes.begin() + static_cast<std::ptrdiff_t>(start[b + 1]);
    std::sort(first, last);
    distinct.fetch_add(static_cast<std::uint64_t>(std::unique(first, last) - first), std::memory_order_relaxed);
  });
  return distinct.load() > limit;
}

DoubleArrayIndex DoubleArrayIndex::build(std::span<const std::string_view> keys, const BuildContext& context) {
  if (surely_more_distinct(keys, MAX_KEYS, context)) fail(MSG_TOO_MANY_KEYS);
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  sort_distinct(sorted, context);
  return build_ranked(sorted, context);
}

DoubleArrayIndex DoubleArrayIndex::build_ranked(std::span<const std::string_view> keys, const BuildContext& context) {
  const StopProbe& stop = context.stop;
  const std::size_t n = keys.size();
  if (n > MAX_KEYS) fail(MSG_TOO_MANY_KEYS);
  for (std::size_t i = 1; i < n; ++i)
    if (!(keys[i - 1] < keys[i])) panic("double-array keys are distinct and in ascending order");

  // Every occurrence of every character.
  Pacer meter(stop);
  charcode::CharCounts counts;
  std::uint64_t total_chars = 0;
  for (std::string_view key : keys) {
    meter.step(key.size() + 1);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key.data());
    const unsigned char* end = p + key.size();
    while (p != end) {
      const char32_t c = *p < 0x80 ? *p++ : next_code_point(p, end);
      if (c == BAD) panic("double-array keys are UTF-8");
      counts.add(c);
      ++total_chars;
    }
  }

  // Labels by descending count, ties by ascending code point.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> chars;
  {
    std::vector<std::uint32_t> cps;
    std::vector<std::uint64_t> times;
    counts.counted(cps, times);
    chars.reserve(cps.size());
    for (std::size_t i = 0; i < cps.size(); ++i) chars.push_back({times[i], cps[i]});
  }
  if (chars.size() > MAX_LABEL) fail(MSG_TOO_MANY_CHARS);
  std::sort(chars.begin(), chars.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  const std::uint64_t L = chars.size();
  std::uint32_t C = 0;
  for (const auto& ch : chars)
    if (ch.second < 0x10000) C = std::max(C, ch.second + 1);
  std::vector<std::uint16_t> code_table(C, 0);
  std::vector<Supplementary> supplementary;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::uint32_t c = chars[i].second;
    if (c < 0x10000)
      code_table[c] = static_cast<std::uint16_t>(i + 1);
    else
      supplementary.push_back({c, static_cast<std::uint16_t>(i + 1)});
  }
  std::sort(supplementary.begin(), supplementary.end(),
            [](const Supplementary& a, const Supplementary& b) { return a.code_point < b.code_point; });
  const auto label_of_char = [&](char32_t c) -> std::uint16_t {
    if (c < C) return code_table[c];
    const auto it = std::lower_bound(supplementary.begin(), supplementary.end(), c,
                                     [](const Supplementary& a, char32_t x) { return a.code_point < x; });
    return it != supplementary.end() && it->code_point == c ? it->label : 0;
  };

  // The keys spelled in labels.
  Sequences seq;
  seq.labels = Pages<std::uint16_t>::allocate(static_cast<std::size_t>(total_chars));
  seq.offsets.resize(n + 1);
  seq.offsets[0] = 0;
  std::uint16_t* spelled = seq.labels.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = keys[i];
    meter.step(key.size() + 1);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key.data());
    const unsigned char* end = p + key.size();
    while (p != end) {
      const std::uint16_t x = label_of_char(*p < 0x80 ? *p++ : next_code_point(p, end));
      if (x == 0) panic("a lexicon character");
      *spelled++ = x;
    }
    seq.offsets[i + 1] = static_cast<std::uint64_t>(spelled - seq.labels.data());
  }
  stop_if(stop);

  const bool has_empty = n > 0 && keys[0].empty();
  Trie trie = make_trie(seq, has_empty ? 1 : 0, n, stop);
  seq = {};

  // Placement: the root's children at their labels, then every other inner
  // node, most children first (ties in breadth-first order).
  // Set for the root and, by the placement, for every other inner node: the
  // only bases read.
  Pages<std::uint32_t> base = Pages<std::uint32_t>::allocate(trie.size());
  base[0] = 0;
  std::uint64_t S = 0;
  if (L > 0) {
    Placer placer(L);
    for (std::uint32_t c = trie.first_child[0]; c < trie.first_child[1]; ++c) placer.occupy(trie.label[c]);
    // Counted into place by their number of children, most first, which
    // keeps the breadth-first order within a count.
    std::vector<std::uint32_t> at(L + 2, 0);
    std::size_t inner_nodes = 0;
    for (std::uint32_t i = 1; i < trie.size(); ++i)
      if (const std::uint32_t k = trie.children(i); k > 0) {
        ++at[k];
        ++inner_nodes;
      }
    for (std::uint64_t k = L, pos = 0; k >= 1; --k) {
      const std::uint32_t count = at[k];
      at[k] = static_cast<std::uint32_t>(pos);
      pos += count;
    }
    std::vector<std::uint32_t> inner(inner_nodes);
    for (std::uint32_t i = 1; i < trie.size(); ++i)
      if (const std::uint32_t k = trie.children(i); k > 0) inner[at[k]++] = i;
    stop_if(stop);
    std::uint32_t widest = 0;
    Pacer meter(stop);
    for (std::uint32_t node : inner) {
      base[node] = placer.place(std::span<const std::uint16_t>(trie.label.data() + trie.first_child[node], trie.children(node)));
      meter.step(placer.take_work());
      widest = std::max(widest, base[node]);
    }
    S = widest + L + 1;
  }

  // The blob.
  const std::uint64_t P = supplementary.size();
  const std::size_t total = static_cast<std::size_t>(HEADER_LEN + 8 * S + 2 * std::uint64_t{C} + 8 * P);
  Pages<unsigned char> out = Pages<unsigned char>::zeroed(total);
  unsigned char* b = out.data();
  for (std::size_t node = 0; node < trie.size(); ++node) {
    for (std::uint32_t ch = trie.first_child[node]; ch < trie.first_child[node + 1]; ++ch) {
      std::uint64_t w = trie.label[ch];
      if (trie.id[ch] != NO_ID) w |= FINAL | (std::uint64_t{trie.id[ch]} << ID_SHIFT);
      if (trie.children(ch) > 0)
        w |= std::uint64_t{base[ch]} << BASE_SHIFT;
      else
        w |= LEAF;
      store_le64(b + HEADER_LEN + 8 * (std::uint64_t{base[node]} + trie.label[ch]), w);
    }
  }
  unsigned char* code_at = b + HEADER_LEN + 8 * S;
  for (std::size_t c = 0; c < code_table.size(); ++c) store_le16(code_at + 2 * c, code_table[c]);
  unsigned char* supp_at = code_at + 2 * std::uint64_t{C};
  for (std::size_t i = 0; i < supplementary.size(); ++i) {
    store_le32(supp_at + 8 * i, supplementary[i].code_point);
    store_le32(supp_at + 8 * i + 4, supplementary[i].label);
  }
  std::memcpy(b, FRAME.magic.data(), 4);
  store_le64(b + 4, n);
  store_le64(b + 12, has_empty ? 0 : NO_EMPTY);
  store_le64(b + 20, S);
  store_le32(b + 28, C);
  store_le32(b + 32, static_cast<std::uint32_t>(P));
  store_le32(b + 36, static_cast<std::uint32_t>(L));
  FRAME.seal_blob(std::span<unsigned char>(b, total));
  // Parsed back without the slot walk: every word above has a label, an id
  // below n only with FINAL, LEAF only with FINAL and no base (a childless
  // node ends a key), and otherwise a base of at most widest = S - L - 1:
  // all that the walk asks of a loaded blob.
  return parse(blob::SharedBytes::from_pages(std::move(out)), false, no_pause, false);
}

// ---------------------------------------------------------------------------
// Lookups.

std::uint16_t DoubleArrayIndex::label_past_table(char32_t c) const noexcept {
  auto it = std::lower_bound(supplementary_.begin(), supplementary_.end(), c,
                             [](const Supplementary& s, char32_t v) { return s.code_point < v; });
  return it != supplementary_.end() && it->code_point == c ? it->label : 0;
}

std::optional<std::uint32_t> DoubleArrayIndex::id(std::string_view key) const noexcept {
  if (key.empty()) return has_empty_ ? std::optional<std::uint32_t>(empty_id_) : std::nullopt;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* end = p + key.size();
  std::uint64_t base = 0;
  for (;;) {
    const std::uint16_t x = label(next_code_point(p, end));
    if (x == 0) return std::nullopt;
    const std::uint64_t w = slot(base + x);
    if (label_of(w) != x) return std::nullopt;
    if (p == end) {
      if (w & FINAL) return id_of(w);
      return std::nullopt;
    }
    if (w & LEAF) return std::nullopt;
    base = base_of(w);
  }
}

void DoubleArrayIndex::common_prefix(std::string_view query, std::vector<PrefixMatch>& out) const {
  if (has_empty_) out.push_back({0, empty_id_});
  prefix_walk(query, [&](const PrefixMatch& m) { out.push_back(m); });
}

std::optional<PrefixMatch> DoubleArrayIndex::longest_prefix(std::string_view query) const noexcept {
  std::optional<PrefixMatch> best;
  if (has_empty_) best = PrefixMatch{0, empty_id_};
  prefix_walk(query, [&](const PrefixMatch& m) { best = m; });
  return best;
}

const LeadBytes& DoubleArrayIndex::leads() const {
  LeadsCell& cell = *leads_;
  if (cell.ready.load(std::memory_order_acquire)) return cell.leads;
  std::lock_guard<std::mutex> lock(cell.mu);
  if (!cell.ready.load(std::memory_order_relaxed)) {
    // A character starts a key when the root's slot at its label carries
    // that label.
    auto root_child = [&](std::uint16_t x) { return x != 0 && label_of(slot(x)) == x; };
    unsigned char bytes[4];
    for (std::uint64_t c = 0; c < code_len_; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // no text holds a surrogate
      if (root_child(load_le16(code_ + 2 * c))) {
        utf8::encode(static_cast<std::uint32_t>(c), bytes);
        cell.leads.add(bytes[0]);
      }
    }
    // Characters from U+10000 up begin with one of five bytes: every one
    // from the first such character's to the last one's is taken, whether a
    // key starts with it or not (the load checked their order and range).
    if (!supplementary_.empty()) {
      unsigned char last[4];
      utf8::encode(supplementary_.front().code_point, bytes);
      utf8::encode(supplementary_.back().code_point, last);
      for (unsigned b = bytes[0]; b <= last[0]; ++b) cell.leads.add(static_cast<unsigned char>(b));
    }
    cell.ready.store(true, std::memory_order_release);
  }
  return cell.leads;
}

namespace {

// The characters of s[from, to) as the text's walk decodes them, every
// ill-formed byte one; from and to start characters.
std::size_t characters(const unsigned char* s, std::size_t from, std::size_t to, const unsigned char* end) noexcept {
  std::size_t n = 0;
  const unsigned char* p = s + from;
  const unsigned char* const stop = s + to;
  while (p < stop) {
    if (stop - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {  // eight ASCII characters
        p += 8;
        n += 8;
        continue;
      }
    }
    if (*p < 0x80)
      ++p;
    else
      next_code_point(p, end);
    ++n;
  }
  return n;
}

}  // namespace

void DoubleArrayIndex::occurrences_labelled(std::string_view text, std::vector<Occurrence>& out) const {
  // One label a character, then the 0 that ends every walk.
  std::uint16_t lab[SHORT_TEXT + 1];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  std::size_t n = 0;
  while (p != end) lab[n++] = label(next_code_point(p, end));
  lab[n] = 0;
  for (std::size_t from = 0; from < n; ++from) {
    std::uint64_t base = 0;
    for (std::size_t i = from;;) {
      const std::uint16_t x = lab[i];
      if (x == 0) break;
      const std::uint64_t w = slot(base + x);
      if (label_of(w) != x) break;
      ++i;
      if (w & FINAL) out.push_back({from, i, id_of(w)});
      if (w & LEAF) break;
      base = base_of(w);
    }
  }
}

void DoubleArrayIndex::occurrences(std::string_view text, std::vector<Occurrence>& out, const Pause& pause) const {
  // A short text is labelled whole and walked from every character, each
  // character decoded once: finding the starts first spares too little there
  // (and its walks are too few to pause).
  if (text.size() <= SHORT_TEXT) return occurrences_labelled(text, out);
  const LeadBytes& first = leads();
  const unsigned char* const s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char* const end = s + n;
  // Charged by the bytes passed over and the characters walked (a match is
  // one of them), so that a text of any length, and walks of any depth,
  // pause.
  Pacer pacer(pause);
  // Characters are counted only up to a start that reports: `k` is the
  // character index of byte `at`.
  std::size_t at = 0, k = 0;
  const unsigned char* q;  // the walk's next character
  for (std::size_t p = 0; p < n;) {
    {
      // Passed over in pieces, so that a long stretch without a start still pauses.
      const std::size_t to = std::min(n, p + Pacer::EVERY);
      const std::size_t found = first.next(s, p, to);
      pacer.step(found - p);
      p = found;
      if (p == to) continue;
    }
    // A byte of the set begins a character (none is a continuation byte).
    q = s + p;
    std::uint16_t x = label(next_code_point(q, end));
    const std::size_t next = static_cast<std::size_t>(q - s);
    std::uint64_t base = 0;
    std::size_t chars = 1;
    for (;; ++chars) {
      if (x == 0) break;
      const std::uint64_t w = slot(base + x);
      if (label_of(w) != x) break;
      if (w & FINAL) {
        // Counted in pieces that end at a character's first byte (a
        // sequence never runs past one): the count pauses too.
        while (at < p) {
          std::size_t to = p - at > Pacer::EVERY ? at + Pacer::EVERY : p;
          while (to < p && utf8::is_continuation(s[to])) ++to;
          k += characters(s, at, to, end);
          pacer.step(to - at);
          at = to;
        }
        out.push_back({k, k + chars, id_of(w)});
      }
      if ((w & LEAF) || q == end) break;
      base = base_of(w);
      x = label(next_code_point(q, end));
    }
    pacer.step(chars);
    p = next;
  }
}

}  // namespace quorvale
