// Occupancy maps, bucket runs and the seed search of a level build.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "mphf_build.hpp"

namespace quorvale::mphf_build {

// ---------------------------------------------------------------------------
// Geometry and plan.

Geometry level_geometry(std::uint64_t n) {
  Geometry g;
  g.slots = n;
  // Buckets average 4.5 keys: n = 1000 gives (2000 + 8) / 9 = 223 buckets. For any n ≥ 1 the
  // quotient is already at least 1, so the max only matters at n = 0.
  g.buckets = std::max<std::uint64_t>((2 * n + 8) / 9, 1);
  g.window = n < 4096 ? 256 : n < 32768 ? 512 : 1024;
  // The shift makes W = 64 << shift, which the map layout and the 64-candidate searches rely on:
  // windows 256, 512 and 1024 give shifts 2, 3 and 4.
  g.shift = static_cast<std::uint32_t>(std::countr_zero(g.window >> 6));
  g.mode_bits = 2;
  return g;
}

ChunkPlan chunk_plan(const Geometry& g, bool level0) {
  ChunkPlan plan;
  const std::uint64_t B = g.buckets;
  plan.buckets = B;
  plan.boundaries.push_back(0);
  // Worked for B = 262144: q = 1 and r = 0, giving boundaries 65536 and 131072. Then L = 131072,
  // followed by seven 16384-bucket chunks from 147456 to 245760, ten chunks in all. The final
  // chunk, ending at B, holds 16384 to 32767 buckets: r = 65535 gives ten narrow boundaries and a
  // final chunk of 32767.
  if (level0 && B >= 262144) {
    // Wide 65536-bucket chunks, then a run of 16384-bucket chunks at the end
    // so that the last chunks (and the closing gap) finish close together.
    std::uint64_t q = (B - 196608) >> 16;
    std::uint64_t r = (B - 196608) & 0xffff;
    for (std::uint64_t k = 1; k <= q + 1; ++k) plan.boundaries.push_back(65536 * k);
    std::uint64_t L = (q + 1) * 65536;
    std::uint64_t tail = ((r + 98304) >> 14) + 1;
    for (std::uint64_t j = 1; j <= tail; ++j) plan.boundaries.push_back(L + 16384 * j);
  } else {
    std::uint64_t base = level0 ? 16384 : 4096;
    // The chunk size is B/8, held between base and 65536. Under two chunks of buckets the plan is
    // one chunk; otherwise there are B / chunk chunks and the last takes the remainder. Level 0
    // with B = 100000 gives chunk 16384 and six chunks, the last running from 81920 to 100000.
    std::uint64_t chunk = std::clamp<std::uint64_t>(B >> 3, base, 65536);
    if (B >= 2 * chunk) {
      for (std::uint64_t k = 1; k + 1 <= B / chunk; ++k) plan.boundaries.push_back(chunk * k);
    }
  }
  const std::uint64_t n = g.slots;
  std::uint64_t wide = (g.window + 2) * B;
  // Bucket b starts at slot n·b/B, so a bucket covers about n/B slots and W + 2 slots take about
  // (W + 2)·B/n buckets, rounded up, plus one. The result is capped at half the buckets. For n =
  // 1000, B = 223, W = 256: 57534 / 1000 rounds up to 58, so gap = min(111, 59) = 59.
  plan.gap = std::min(B / 2, (wide + n - 1) / n + 1);
  for (std::size_t i = 0; i < plan.chunks(); ++i) plan.largest = std::max(plan.largest, plan.end(i) - plan.boundaries[i]);
  return plan;
}

bool ramp_reserves(std::uint64_t x, std::uint64_t start, std::uint64_t window) noexcept {
  constexpr std::uint64_t C = 0xf74bc6a7ef9dbULL;  // 0.966 · 2^52
  // Shifting keeps r below 2^52. The threshold falls linearly from C at x = 0 to 0 at x = W, so
  // reservations thin out across the first window of a chunk. The answer depends only on x, start
  // and window, so every thread asking gets the same one.
  std::uint64_t r = splitmix64(x ^ PHI ^ (start << 20)) >> 12;
  return r < (window - x) * C / window;
}

// ---------------------------------------------------------------------------
// Map.

Map::Map(std::uint64_t span, std::uint32_t shift_)
    : words(static_cast<std::size_t>((((span >> shift_) >> 6) + 3) << shift_), 0),
      stride(((span >> shift_) >> 6) + 3),
      shift(shift_) {}

void Map::merge(const Map& other, std::int64_t a) {
  const std::int64_t ss = static_cast<std::int64_t>(stride);
  const std::int64_t os = static_cast<std::int64_t>(other.stride);
  // a is the word of each row where other's word 0 lands; a negative a skips other's first -a
  // words. Example: stride 10, other stride 5, a = -2 gives lo = 0 and hi = 3, so other's words
  // 2..4 are ORed into words 0..2 of every row. Rows are counted from this map's shift, so other
  // needs the same shift.
  std::int64_t lo = std::max<std::int64_t>(a, 0);
  if (lo > ss) panic("a merged map starts inside its target");
  std::int64_t hi = std::clamp<std::int64_t>(a + os, lo, ss);
  if (hi <= lo) return;
  const std::uint64_t rows = std::uint64_t{1} << shift;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::uint64_t* dst = words.data() + r * stride + lo;
    const std::uint64_t* src = other.words.data() + r * other.stride + (lo - a);
    for (std::int64_t i = 0; i < hi - lo; ++i) dst[i] |= src[i];
  }
}

// columns counts the words per row that hold some slot below n. With shift 2 and n = 1000, slot
// 999 sits at position 249 in word 3, so four columns are scanned and the spare words are never
// read.
Holes::Holes(const Map& map, std::uint64_t n) noexcept
    : map_(&map), n_(n), columns_(n == 0 ? 0 : ((n - 1) >> map.shift >> 6) + 1), rows_(std::uint64_t{1} << map.shift) {}

// A slot is (position << shift) | row. Visiting columns in order, then a column's free bit
// positions in order, then each position's rows in order, yields slots in increasing order. The
// fields keep the scan's place between calls: in_bit_ means the row loop for bit_ of column
// column_ - 1 is still under way.
bool Holes::next(std::uint64_t& out) noexcept {
  for (;;) {
    if (in_bit_) {
      const std::uint64_t c = column_ - 1;
      while (row_ < rows_) {
        std::uint64_t r = row_++;
        std::uint64_t k = ((c * 64 + bit_) << map_->shift) | r;
        if (k < n_ && !((map_->words[r * map_->stride + c] >> bit_) & 1)) {
          out = k;
          return true;
        }
      }
      in_bit_ = false;
    }
    if (mask_ != 0) {
      bit_ = static_cast<std::uint64_t>(std::countr_zero(mask_));
      mask_ &= mask_ - 1;
      row_ = 0;
      in_bit_ = true;
      continue;
    }
    if (column_ >= columns_) return false;
    std::uint64_t m = 0;
    // A bit of the OR is set when that position is free in at least one row. Positions at or past
    // n in the last column are dropped by the k < n_ test above.
    for (std::uint64_t r = 0; r < rows_; ++r) m |= ~map_->words[r * map_->stride + column_];
    mask_ = m;
    ++column_;
  }
}

// ---------------------------------------------------------------------------
// Bucket runs.

void bucket_ends(std::span<const std::uint64_t> keys, std::uint64_t buckets, std::uint64_t first,
                 std::span<std::uint32_t> out) {
  // Keys out of bucket order would silently give a bucket another's keys:
  // a broken promise of the caller stops the build instead.
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint64_t j = range(keys[i], buckets) - first;  // wraps for a bucket before first
    // Because j wraps, this single unsigned test rejects buckets on either side of the run.
    if (j >= out.size()) panic("a key's bucket lies inside its run");
    if (j < last) panic("a run's keys come in bucket order");
    last = j;
    out[j] = static_cast<std::uint32_t>(i + 1);
  }
  // Each key overwrote its bucket's entry, so a non-empty bucket holds one past its last key and
  // an empty one holds 0. The running maximum gives an empty bucket the end of the bucket before
  // it: buckets 0, 0, 2 over four entries turn [2, 0, 3, 0] into [2, 2, 3, 3].
  std::uint32_t m = 0;
  for (auto& e : out) {
    m = std::max(m, e);
    e = m;
  }
}

// Byte 0 can mark an unseeded bucket because neither search returns 0 for a bucket it placed:
// offset 0 of rotation 0 is marked taken up front. Empty buckets also keep 0 but add no keys.
// run.ends needs count + 1 entries.
void bumped_keys(const BucketRun& run, const std::uint8_t* seeds, std::uint32_t count, std::vector<std::uint64_t>& out) {
  for (std::uint32_t j = 0; j < count; ++j) {
    if (seeds[j] != 0) continue;
    std::uint32_t a = run.ends[j], b = run.ends[j + 1];
    out.insert(out.end(), run.keys.begin() + a, run.keys.begin() + b);
  }
}

// ---------------------------------------------------------------------------
// Costs and leads.

namespace {

std::array<std::uint32_t, 4096> make_log2() {
  std::array<std::uint32_t, 4096> t{};
  for (unsigned i = 2; i < 4096; ++i) {
    // log2 of an integer that is no power of two is irrational, so no value
    // sits on a half and double precision rounds every entry exactly.
    t[i] = static_cast<std::uint32_t>(std::lround(65536.0 * std::log2(static_cast<double>(i))));
  }
  return t;
}

// Indexed by size class. seed_run asks only for classes 1 to 16, so entry 0 is not read there.
constexpr std::int64_t LEAD[17] = {0,      -50137, 65904,  111782, 139890, 159029, 175922, 186995, 198068,
                                   209141, 220214, 231287, 242360, 253433, 264506, 275579, 286652};

// p is a window offset below W ≤ 1024, so p + 95 stays inside the 4096 entries. The table never
// falls as p grows, so an earlier offset in the window never costs more.
inline std::uint64_t cost_of(const std::uint32_t* log2, std::uint64_t p) noexcept { return log2[p + 95]; }

}  // namespace

// C++ runs the initialisation of a function-local static once, even when threads make the first
// call together.
const std::uint32_t* log2_table() noexcept {
  static const std::array<std::uint32_t, 4096> table = make_log2();
  return table.data();
}

std::int64_t lead(unsigned k, std::uint64_t window) noexcept {
  // The entries are given for W = 1024 and scale with the window. The division truncates toward
  // zero, so lead(1, 256) = -12534.
  return LEAD[k] * static_cast<std::int64_t>(window) / 1024;
}

// ---------------------------------------------------------------------------
// Searches.

namespace {

inline std::uint64_t range_mask(unsigned lo, unsigned hi) noexcept {  // bits lo..hi-1, 0 <= lo <= hi <= 64
  if (lo >= hi) return 0;
  // hi = 64 is handled apart because shifting a 64-bit value by 64 is undefined. For example,
  // range_mask(3, 6) = 0b111000.
  std::uint64_t upto = hi >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
  return upto & ~((std::uint64_t{1} << lo) - 1);
}

// Sets bit c of taken, for c in [lo, hi), when the slot first + (c << shift)
// (less end once it reaches end, which it passes at most once) is taken.
// Slots of consecutive c are consecutive positions of one row, so each
// stretch on either side of the end is read a word or two at a time.
inline void taken_runs(const Map& map, std::uint64_t first, unsigned lo, unsigned hi, std::uint64_t end,
                       std::uint64_t& taken) noexcept {
  const unsigned s = map.shift;
  while (lo < hi) {
    std::uint64_t k = first + (std::uint64_t{lo} << s);
    unsigned n = hi - lo;
    // After passing the end, slots restart at 0 and cannot pass it again; before it, n is cut to
    // the offsets whose slot stays below end. With s = 2, end = 100 and k = 90, that is 3 offsets
    // (slots 90, 94, 98), and the next stretch starts at 102 - 100 = 2.
    if (k >= end) k -= end;
    else n = static_cast<unsigned>(std::min<std::uint64_t>(n, ((end - k - 1) >> s) + 1));
    const std::uint64_t q = k >> s;
    const std::uint64_t* w = map.words.data() + (k & ((std::uint64_t{1} << s) - 1)) * map.stride + (q >> 6);
    const unsigned o = static_cast<unsigned>(q & 63);
    // Only words holding slots of the stretch are read.
    std::uint64_t bits = w[0] >> o;
    if (o != 0 && o + n > 64) bits |= w[1] << (64 - o);
    if (n < 64) bits &= (std::uint64_t{1} << n) - 1;
    taken |= bits << lo;
    lo += n;
  }
}

}  // namespace

namespace {

// One instance per bucket size: the per-key loops unroll.
template <std::size_t L>
LaneResult lanes(const Geometry& g, const std::uint64_t* keys, Map& map, std::uint64_t base, const std::uint32_t* log2) {
  // Each key's window starts at e, relative to the map origin. Candidate c of rotation r puts the
  // key at e + ((t + (c << s)) & (W - 1)), so every key moves c positions along its own row and
  // wraps inside its window.
  const std::uint64_t N = g.slots, W = g.window, span_end = N - base;
  const unsigned s = g.shift;
  const std::uint64_t rowmask = (std::uint64_t{1} << s) - 1;
  std::uint64_t e[L], t[L], u[L];
  unsigned D[L];
  for (std::size_t i = 0; i < L; ++i) {
    // This search reads windows straight from the map, so a window passing the level's end is left
    // to seed_bucket.
    e[i] = range(keys[i], N) - base;
    if (e[i] + W > span_end) return {false, 0};
  }
  std::uint64_t best = ~std::uint64_t{0};
  for (unsigned r = 0; r < 4; ++r) {
    // Marking offset 0 of rotation 0 as taken keeps byte 0 free to mean no seed.
    std::uint64_t F = r == 0 ? 1 : 0;
    std::uint64_t K = 1;
    for (std::size_t i = 0; i < L; ++i) {
      t[i] = (keys[i] >> (8 * r)) & (W - 1);
      u[i] = e[i] + t[i];
      // D counts the offsets c that keep t + (c << s) below W, which is ceil((W - t) / 2^s). For W
      // = 256, s = 2, t = 250 this gives D = 2: offsets 0 and 1 give 250 and 254, and offset 2
      // wraps to 2.
      D[i] = static_cast<unsigned>((W - 1 + (std::uint64_t{1} << s) - t[i]) >> s);
      std::uint64_t win = map.bits64(u[i] & rowmask, (u[i] >> s) + D[i] - 64);
      // The 64 bits start D positions before the window's top, so bit m stands for candidate (m +
      // D) mod 64, and rotating left by D puts candidate c at bit c. Since (t >> s) + D is at
      // least 64, the start position is never negative.
      F |= std::rotl(win, static_cast<int>(D[i] & 63));
      K |= std::uint64_t{1} << (D[i] & 63);
    }
    // Keys of the bucket that meet on one slot: same base slot excludes the
    // rotation; base slots one window apart meet between their wrap points.
    bool excluded = false;
    for (std::size_t a = 0; a < L && !excluded; ++a) {
      for (std::size_t b = a + 1; b < L; ++b) {
        if (u[a] == u[b]) {
          excluded = true;
          break;
        }
        if (u[a] == u[b] + W) F |= range_mask(D[a], D[b]);
        else if (u[b] == u[a] + W) F |= range_mask(D[b], D[a]);
      }
    }
    if (excluded) continue;
    // Between two wrap points no key wraps and every position rises with c, so cost only rises.
    // Only the first free offset at or above each wrap point in K is therefore worth scoring.
    // Adding F & K carries through each taken run starting at a wrap point onto its first free
    // offset; & ~F drops everything taken.
    std::uint64_t E = (K | (F + (F & K))) & ~F;
    while (E) {
      unsigned c = static_cast<unsigned>(std::countr_zero(E));
      E &= E - 1;
      std::uint64_t cost = 0;
      for (std::size_t i = 0; i < L; ++i) cost += cost_of(log2, (t[i] + (std::uint64_t{c} << s)) & (W - 1));
      // Cost dominates the score. Among equal costs the smaller byte 64·r + c wins, and because
      // that byte is below 256 it comes back from the low 8 bits.
      std::uint64_t score = 256 * cost + 64 * r + c;
      if (score < best) best = score;
    }
  }
  // No rotation had a free candidate. The map is left untouched, and byte 0 reports the bucket as
  // unseeded.
  if (best == ~std::uint64_t{0}) return {true, 0};
  std::uint8_t byte = static_cast<std::uint8_t>(best & 255);
  unsigned r = byte >> 6, c = byte & 63;
  for (std::size_t i = 0; i < L; ++i) {
    std::uint64_t p = (((keys[i] >> (8 * r)) & (W - 1)) + (std::uint64_t{c} << s)) & (W - 1);
    map.set(e[i] + p);
  }
  return {true, byte};
}

}  // namespace

// Sizes 0 and above 16 come back as not applied, which sends seed_run to the general search.
LaneResult seed_bucket_lanes(const Geometry& g, std::span<const std::uint64_t> keys, Map& map, std::uint64_t base) {
  const std::uint32_t* log2 = log2_table();
  const std::uint64_t* k = keys.data();
  switch (keys.size()) {
    case 1: return lanes<1>(g, k, map, base, log2);
    case 2: return lanes<2>(g, k, map, base, log2);
    case 3: return lanes<3>(g, k, map, base, log2);
    case 4: return lanes<4>(g, k, map, base, log2);
    case 5: return lanes<5>(g, k, map, base, log2);
    case 6: return lanes<6>(g, k, map, base, log2);
    case 7: return lanes<7>(g, k, map, base, log2);
    case 8: return lanes<8>(g, k, map, base, log2);
    case 9: return lanes<9>(g, k, map, base, log2);
    case 10: return lanes<10>(g, k, map, base, log2);
    case 11: return lanes<11>(g, k, map, base, log2);
    case 12: return lanes<12>(g, k, map, base, log2);
    case 13: return lanes<13>(g, k, map, base, log2);
    case 14: return lanes<14>(g, k, map, base, log2);
    case 15: return lanes<15>(g, k, map, base, log2);
    case 16: return lanes<16>(g, k, map, base, log2);
    default: return {false, 0};
  }
}

std::uint8_t seed_bucket(const Geometry& g, std::span<const std::uint64_t> keys, Map& map, std::uint64_t base) {
  const std::size_t L = keys.size();
  // Buckets of more than 64 keys are not searched; byte 0 leaves them to bumped_keys.
  if (L > 64) return 0;
  const std::uint64_t N = g.slots, W = g.window, span_end = N - base;
  const unsigned s = g.shift;
  const std::uint64_t rowmask = (std::uint64_t{1} << s) - 1;
  const std::uint32_t* log2 = log2_table();
  std::uint64_t e[64], t[64], u[64], slot[64], sorted[64];
  unsigned D[64];
  bool wraps[64];
  for (std::size_t i = 0; i < L; ++i) {
    e[i] = range(keys[i], N) - base;
    // A wrapping window continues at slot 0 of the span, and slot_at reduces a slot by span_end
    // once.
    wraps[i] = e[i] + W > span_end;
  }
  auto slot_at = [&](std::size_t i, unsigned c) {
    std::uint64_t k = e[i] + ((t[i] + (std::uint64_t{c} << s)) & (W - 1));
    if (k >= span_end) k -= span_end;
    return k;
  };
  auto has_repeat = [&](std::uint64_t* v) {
    // Small sets compare every pair; larger ones sort a copy instead.
    if (L <= 16) {
      for (std::size_t a = 0; a < L; ++a)
        for (std::size_t b = a + 1; b < L; ++b)
          if (v[a] == v[b]) return true;
      return false;
    }
    std::copy(v, v + L, sorted);
    std::sort(sorted, sorted + L);
    for (std::size_t a = 1; a < L; ++a)
      if (sorted[a] == sorted[a - 1]) return true;
    return false;
  };
  // A window passes the end at most once when it is shorter than the span.
  const bool runs_fit = W < span_end;
  bool found = false;
  unsigned best_r = 0, best_c = 0;
  std::uint64_t best_cost = 0;
  for (unsigned r = 0; r < 4; ++r) {
    for (std::size_t i = 0; i < L; ++i) {
      t[i] = (keys[i] >> (8 * r)) & (W - 1);
      u[i] = e[i] + t[i];
      if (u[i] >= span_end) u[i] -= span_end;
      D[i] = static_cast<unsigned>((W - 1 + (std::uint64_t{1} << s) - t[i]) >> s);
    }
    if (has_repeat(u)) continue;
    std::uint64_t P = r == 0 ? 1 : 0;
    for (std::size_t i = 0; i < L && P != ~std::uint64_t{0}; ++i) {
      // When W is not below span_end, a window can pass the end more than once, so each of the 64
      // slots is tested on its own.
      if (wraps[i] && !runs_fit) {
        for (unsigned c = 0; c < 64; ++c)
          if (map.test(slot_at(i, c))) P |= std::uint64_t{1} << c;
      } else if (wraps[i]) {
        // Offsets c = 0 .. D-1 run from e + t up, the others from
        // e + t - W: two runs of one row, each cut where it passes the end.
        taken_runs(map, e[i] + t[i], 0, D[i], span_end, P);
        taken_runs(map, e[i] + t[i] - W, D[i], 64, span_end, P);
      } else {
        std::uint64_t win = map.bits64(u[i] & rowmask, (u[i] >> s) + D[i] - 64);
        P |= std::rotl(win, static_cast<int>(D[i] & 63));
      }
    }
    // O holds the wrap points below 64 plus 0. As in the lane search, only the first free offset
    // at or above each one is scored.
    std::uint64_t O = 1;
    for (std::size_t i = 0; i < L; ++i)
      if (D[i] < 64) O |= std::uint64_t{1} << D[i];
    while (O) {
      unsigned b = static_cast<unsigned>(std::countr_zero(O));
      std::uint64_t free_from = ~P & ~((std::uint64_t{1} << b) - 1);
      // No free offset at or above the lowest wrap point means none at or above any later one, so
      // this rotation is done.
      if (free_from == 0) break;
      unsigned c = static_cast<unsigned>(std::countr_zero(free_from));
      O &= O - 1;
      std::uint64_t cost = 0;
      for (std::size_t i = 0; i < L; ++i) cost += cost_of(log2, (t[i] + (std::uint64_t{c} << s)) & (W - 1));
      // A later candidate replaces the best only at strictly lower cost, so among equal costs the
      // first one met stays.
      if (found && cost >= best_cost) continue;
      for (std::size_t i = 0; i < L; ++i) slot[i] = slot_at(i, c);
      // Keys whose windows wrap can meet on one slot even though the slot was free. That offset is
      // marked taken and its wrap point is put back, so the next pass tries the following free
      // offset.
      if (has_repeat(slot)) {
        P |= std::uint64_t{1} << c;
        O |= std::uint64_t{1} << b;
        continue;
      }
      found = true;
      best_r = r;
      best_c = c;
      best_cost = cost;
    }
  }
  if (!found) return 0;
  // t still holds the offsets of the last rotation tried, so it is recomputed for best_r before
  // slot_at places each key.
  for (std::size_t i = 0; i < L; ++i) {
    t[i] = (keys[i] >> (8 * best_r)) & (W - 1);
    map.set(slot_at(i, best_c));
  }
  return static_cast<std::uint8_t>(64 * best_r + best_c);
}

// ---------------------------------------------------------------------------
// A run of buckets in priority order.

void seed_run(const BucketRun& run, std::uint8_t* seeds, std::uint32_t count, Map& map, std::uint64_t base) {
  if (count == 0) return;
  const Geometry& g = run.level;
  // The lane search needs its 64 candidates to cover exactly one window with two mode bits;
  // otherwise every bucket takes the general search.
  const bool lanes = g.mode_bits == 2 && g.window <= 1024 && g.window == (std::uint64_t{64} << g.shift);

  // Priority 1024·j − lead(k) as a bit position 16·(j + off_k) + rank_k.
  std::int64_t hi[17], lo[17];
  std::int64_t min_hi = INT64_MAX;
  for (unsigned k = 1; k <= 16; ++k) {
    std::int64_t v = -lead(k, g.window);
    // Floor division of v = -lead by 1024 splits the priority 1024·j + v into (j + hi, lo) with 0
    // ≤ lo < 1024. For example, v = -1500 gives hi = -2 and lo = 548.
    hi[k] = v >= 0 ? v / 1024 : -((-v + 1023) / 1024);
    lo[k] = v - 1024 * hi[k];
    min_hi = std::min(min_hi, hi[k]);
  }
  std::uint64_t off[17];
  std::uint64_t max_off = 0;
  for (unsigned k = 1; k <= 16; ++k) {
    // off lifts every hi to zero or more, so bit positions stay non-negative and the order is
    // unchanged.
    off[k] = static_cast<std::uint64_t>(hi[k] - min_hi);
    max_off = std::max(max_off, off[k]);
  }
  std::array<unsigned, 16> order{};
  for (unsigned i = 0; i < 16; ++i) order[i] = i + 1;
  // Ranking classes by lo makes bit order inside a 16-bit group follow priority; ties go to the
  // smaller lead, then the smaller class. Each class has its own rank, so no two buckets share a
  // bit.
  std::sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
    if (lo[a] != lo[b]) return lo[a] < lo[b];
    std::int64_t la = lead(a, g.window), lb = lead(b, g.window);
    if (la != lb) return la < lb;
    return a < b;
  });
  unsigned rank[17] = {};
  unsigned class_of_rank[16] = {};
  for (unsigned i = 0; i < 16; ++i) {
    rank[order[i]] = i;
    class_of_rank[i] = order[i];
  }

  std::vector<std::uint64_t> pending((count / 64) + 1, 0);
  // Queue positions stay below 16·(count + max_off), which needs (count + max_off) / 4 words
  // rounded up. pending marks admitted buckets not yet seeded.
  std::vector<std::uint64_t> queue((count + max_off + 3) / 4, 0);
  auto size_of = [&](std::uint64_t j) { return run.ends[j + 1] - run.ends[j]; };

  std::uint64_t limit = 0;        // buckets below it were admitted
  std::uint64_t pend_cursor = 0;  // no pending bucket below it
  std::uint64_t queue_cursor = 0; // no queued bit below word queue_cursor
  for (;;) {
    // Admission centres on the lowest pending bucket. When none is pending, it centres on the
    // first non-empty bucket not yet admitted; with neither left, the run is done.
    std::uint64_t C = count;
    while (pend_cursor < pending.size() && pending[pend_cursor] == 0) ++pend_cursor;
    if (pend_cursor < pending.size()) {
      C = pend_cursor * 64 + static_cast<std::uint64_t>(std::countr_zero(pending[pend_cursor]));
    } else {
      std::uint64_t j = limit;
      while (j < count && size_of(j) == 0) ++j;
      if (j >= count) break;
      C = j;
    }
    // Only buckets within 512 of that bucket are admitted, so priority reorders buckets only
    // inside this moving stretch.
    std::uint64_t upto = std::min<std::uint64_t>(std::min<std::uint64_t>(C + 512, 0xffffffffULL), count);
    for (std::uint64_t j = std::max(limit, C); j < upto; ++j) {
      std::uint32_t sz = size_of(j);
      if (sz == 0) continue;
      unsigned k = sz < 16 ? sz : 16;
      pending[j >> 6] |= std::uint64_t{1} << (j & 63);
      // Buckets of 16 or more keys share class 16.
      std::uint64_t bit = 16 * (j + off[k]) + rank[k];
      queue[bit >> 6] |= std::uint64_t{1} << (bit & 63);
      // A newly queued bit may lie below the cursors, so both move back.
      queue_cursor = std::min(queue_cursor, bit >> 6);
      pend_cursor = std::min(pend_cursor, j >> 6);
    }
    limit = std::max(limit, upto);
    while (queue[queue_cursor] == 0) ++queue_cursor;
    std::uint64_t q = queue_cursor * 64 + static_cast<std::uint64_t>(std::countr_zero(queue[queue_cursor]));
    queue[queue_cursor] &= queue[queue_cursor] - 1;
    // The low four bits give the rank and so the class; that class's offset turns the group back
    // into the bucket index.
    unsigned k = class_of_rank[q & 15];
    std::uint64_t j = q / 16 - off[k];
    pending[j >> 6] &= ~(std::uint64_t{1} << (j & 63));

    std::span<const std::uint64_t> keys = run.keys.subspan(run.ends[j], size_of(j));
    std::uint8_t byte = 0;
    bool done = false;
    if (lanes && keys.size() <= 16) {
      LaneResult lr = seed_bucket_lanes(g, keys, map, base);
      if (lr.applied) {
        byte = lr.byte;
        done = true;
      }
    }
    // Every popped bucket gets its byte written. Byte 0 from either search leaves the bucket's
    // keys to bumped_keys.
    if (!done) byte = seed_bucket(g, keys, map, base);
    seeds[j] = byte;
  }
}

}  // namespace quorvale::mphf_build
