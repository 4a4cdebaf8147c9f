/*
 * Chooses and serializes a code for runs of (x, y) pairs, picking by estimated byte cost between
 * two variants. The table variant gives frequent pairs with both values at most 255 an e-bit
 * index. The fields variant fits each run's offset widths with fit_run and packs a per-run header
 * of bases and widths relative to shared minima, sending pairs that do not fit as varints.
 * choose_cost runs best_table first and passes its cost to fields_within as a bound so fitting can
 * stop early. write_to, check and read handle both record forms, read relying on check before it
 * parses.
 */
#include "paircode.hpp"

#include <algorithm>
#include <bit>

#include "varint.hpp"

namespace quorvale::paircode {

namespace {

// Tables are indexed by a bit width from 0 to 16, so 17 per side.
constexpr std::size_t DIM = 17;

unsigned bits(std::uint64_t v) noexcept { return static_cast<unsigned>(std::bit_width(v)); }

std::uint64_t ceil8(std::uint64_t bits) noexcept { return bits / 8 + (bits % 8 != 0); }

std::uint64_t mask_bits(unsigned w) noexcept { return w >= 64 ? ~0ULL : (std::uint64_t{1} << w) - 1; }

// An offset whose code could come out all ones at exactly its own width.
bool all_ones_form(std::uint64_t v) noexcept { return v < 0x8000 && (v & (v + 1)) == 0; }

// Varint bytes of a table pair's x or y (both at most 255).
std::uint64_t small_vlen(std::uint64_t v) noexcept { return v < 128 ? 1 : 2; }

// Sorts 16-bit values by their low byte and then, stably, their high byte:
// two counting passes, cheaper than a comparison sort from about a hundred.
void radix_sort(std::vector<std::uint16_t>& v) {
  // Least significant byte first: each pass counts into at[b + 1], turns counts into bucket
  // starts, and scatters stably so the earlier pass's order survives. After the two swaps v holds
  // the values ascending.
  std::vector<std::uint16_t> tmp(v.size());
  for (unsigned shift : {0u, 8u}) {
    std::array<std::uint32_t, 257> at{};
    for (std::uint16_t k : v) ++at[((k >> shift) & 0xFF) + 1];
    for (unsigned b = 0; b < 256; ++b) at[b + 1] += at[b];
    for (std::uint16_t k : v) tmp[at[(k >> shift) & 0xFF]++] = k;
    v.swap(tmp);
  }
}

}  // namespace

FieldCode FieldCode::make(std::uint64_t base_x, std::uint64_t base_y, std::uint32_t min_width_x,
                          std::uint32_t min_width_y, unsigned n, unsigned m, unsigned p, unsigned q) noexcept {
  FieldCode f;
  // Each field width becomes a mask of that many low bits; n and m stay at most 32 wherever a code
  // is made, so the masks fit 32 bits.
  f.mask_n = static_cast<std::uint32_t>(mask_bits(n));
  f.mask_m = static_cast<std::uint32_t>(mask_bits(m));
  f.mask_p = static_cast<std::uint32_t>(mask_bits(p));
  f.mask_q = static_cast<std::uint32_t>(mask_bits(q));
  f.base_x = base_x;
  f.base_y = base_y;
  f.min_width_x = min_width_x;
  f.min_width_y = min_width_y;
  // The header packs the x base offset at bit 0, then the y base offset, then the two width
  // offsets.
  f.shift_n = 0;
  f.shift_m = static_cast<std::uint8_t>(n);
  f.shift_p = static_cast<std::uint8_t>(n + m);
  f.shift_q = static_cast<std::uint8_t>(n + m + p);
  f.header_bits = static_cast<std::uint8_t>(n + m + p + q);
  return f;
}

std::uint64_t FieldCode::header_of(const RunFit& fit) const noexcept {
  auto rel = [](std::uint64_t v, std::uint64_t base, std::uint64_t mask) -> std::uint64_t {
    // Each field is the value above its base, saturated to the mask: base_x 100 with a 3-bit field
    // gives 5 for 105 and 7 for 120.
    return v > base ? std::min(v - base, mask) : 0;
  };
  return rel(fit.min_x, base_x, mask_n) << shift_n | rel(fit.min_y, base_y, mask_m) << shift_m |
         rel(fit.width_x, min_width_x, mask_p) << shift_p | rel(fit.width_y, min_width_y, mask_q) << shift_q;
}

std::vector<std::uint16_t> TableCode::reverse_map() const {
  // 0xFFFF marks a key with no index; a key listed twice keeps its last index.
  std::vector<std::uint16_t> map(65536, 0xFFFF);
  for (std::size_t i = 0; i < table.size(); ++i) map[table[i]] = static_cast<std::uint16_t>(i);
  return map;
}

void PairSlots::assign(const TableCode& t) {
  unsigned bits = 3;
  while ((std::size_t{1} << bits) < 2 * t.table.size()) ++bits;
  slots_.assign(std::size_t{1} << bits, EMPTY);
  mask_ = (std::size_t{1} << bits) - 1;
  shift_ = 32 - bits;
  for (std::size_t p = 0; p < t.table.size(); ++p) {
    const std::uint32_t key = t.table[p];
    std::size_t i = slot_of(key);
    while (slots_[i] != EMPTY && (slots_[i] & 0xFFFF) != key) i = (i + 1) & mask_;
    // The key sits in the low 16 bits and the table index above it; tables from best_table and
    // check stay below 1024 entries, so the index fits.
    slots_[i] = key | static_cast<std::uint32_t>(p) << 16;
  }
}

RunFit fit_run(Run pairs, FitTables& scratch) {
  RunFit fit;
  const std::uint64_t n = pairs.size();
  fit.entries = n;
  // An empty run keeps zero widths and minima.
  if (n == 0) return fit;
  std::uint64_t min_x = ~0ULL, min_y = ~0ULL, max_x = 0, max_y = 0;
  for (const Pair& p : pairs) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  // The widest offset has the most bits.
  const unsigned maxbx = std::min(bits(max_x - min_x), 16u);
  const unsigned maxby = std::min(bits(max_y - min_y), 16u);
  const unsigned cx = std::min(maxbx + 1, 16u);  // rows and columns in use
  const unsigned cy = std::min(maxby + 1, 16u);
  std::uint64_t* first = scratch.t.data();
  std::uint64_t* second = first + DIM * DIM;
  std::uint64_t* fits = second + DIM * DIM;
  // Rows 0..=cx up to column cy, cleared as one stretch each.
  std::fill_n(first, cx * DIM + cy + 1, 0);
  std::fill_n(second, cx * DIM + cy + 1, 0);
  std::uint64_t total = 0;
  for (const Pair& p : pairs) {
    const std::uint64_t ox = p.x - min_x, oy = p.y - min_y;
    const unsigned bx = std::min(bits(ox), 16u), by = std::min(bits(oy), 16u);
    const std::uint64_t v = varint::len(p.x) + varint::len(p.y);
    // first sums each pair's varint bytes by the exact bit widths of its offsets; second sums only
    // pairs whose offsets are both all ones at those widths, which still escape there.
    first[bx * DIM + by] += v;
    if (all_ones_form(ox) && all_ones_form(oy)) second[bx * DIM + by] += v;
    total += v;
  }
  // At width maxb + 1 every offset fits without being all ones, so no wider width can help; widths
  // stop at 15.
  const unsigned wxmax = std::min(maxbx + 1, 15u);
  const unsigned wymax = std::min(maxby + 1, 15u);
  // Widths in row order, each cell's prefix sum made as it is reached. A
  // cell whose header bits alone cost the best so far cannot win, nor can
  // any wider in its row; and since the best only falls, a row never reaches
  // past where the row above stopped, so every sum it reads was made.
  std::uint64_t best = ~0ULL;
  for (unsigned wx = 0; wx <= wxmax && ceil8(n * wx) < best; ++wx)
    for (unsigned wy = 0; wy <= wymax; ++wy) {
      const std::uint64_t header = ceil8(n * (wx + wy));
      if (header >= best) break;
      std::uint64_t s = first[wx * DIM + wy];
      // Inclusion-exclusion makes fits[wx][wy] the bytes of every pair whose offsets need at most
      // wx and wy bits, the pairs those widths can hold.
      if (wx > 0) s += fits[(wx - 1) * DIM + wy];
      if (wy > 0) s += fits[wx * DIM + wy - 1];
      if (wx > 0 && wy > 0) s -= fits[(wx - 1) * DIM + wy - 1];
      fits[wx * DIM + wy] = s;
      // Escaped bytes are those of pairs that do not fit plus those that fit only as all ones in
      // both fields. Example: 4 pairs at widths 2 and 1 add ceil8(4*3) = 2 header bytes.
      const std::uint64_t escaped = total - s + second[wx * DIM + wy];
      const std::uint64_t cost = header + escaped;
      // Strict comparison keeps the narrowest x width, then y width, on a tie.
      if (cost < best) {
        best = cost;
        fit.width_x = wx;
        fit.width_y = wy;
        fit.escape_bytes = escaped;
      }
    }
  fit.min_x = min_x;
  fit.min_y = min_y;
  return fit;
}

namespace {

// The fields variant's cost as fields_cost gives it, or, once the runs
// fitted so far already cost `bound` or more (with the least header and
// bases any code could have), nothing with `stopped` set.
std::optional<std::pair<Code, std::uint64_t>> fields_within(std::span<const Run> runs, std::uint64_t bound,
                                                            bool& stopped) {
  stopped = false;
  FitTables scratch;
  std::vector<RunFit> fits;
  fits.reserve(runs.size());
  // Four fixed bytes and one varint byte per base, with no per-run header bits, so floor never
  // exceeds the final cost and stopping on it cannot lose a cheaper code.
  std::uint64_t floor = 4 + 1 + 1;
  for (const Run& r : runs) {
    if (r.empty()) continue;
    const RunFit& f = fits.emplace_back(fit_run(r, scratch));
    floor += f.escape_bytes + ceil8(f.entries * (f.width_x + f.width_y));
    if (floor >= bound) {
      stopped = true;
      return std::nullopt;
    }
  }
  // Runs that are all empty cost nothing under a default code.
  if (fits.empty()) return std::pair{Code(), std::uint64_t{0}};
  std::uint64_t lo_x = ~0ULL, hi_x = 0, lo_y = ~0ULL, hi_y = 0;
  std::uint32_t lo_wx = 15, hi_wx = 0, lo_wy = 15, hi_wy = 0;
  for (const RunFit& f : fits) {
    lo_x = std::min(lo_x, f.min_x);
    hi_x = std::max(hi_x, f.min_x);
    lo_y = std::min(lo_y, f.min_y);
    hi_y = std::max(hi_y, f.min_y);
    lo_wx = std::min(lo_wx, f.width_x);
    hi_wx = std::max(hi_wx, f.width_x);
    lo_wy = std::min(lo_wy, f.width_y);
    hi_wy = std::max(hi_wy, f.width_y);
  }
  // A span of 2^32 or more would need a header field over 32 bits, which check refuses.
  if (hi_x - lo_x >= (std::uint64_t{1} << 32) || hi_y - lo_y >= (std::uint64_t{1} << 32)) return std::nullopt;
  // Each field is just wide enough for its span: bases from 10 to 17 give a 3-bit field.
  const unsigned n = bits(hi_x - lo_x), m = bits(hi_y - lo_y), p = bits(hi_wx - lo_wx), q = bits(hi_wy - lo_wy);
  if (n + m + p + q > 56) return std::nullopt;
  const std::uint64_t r = n + m + p + q;
  // Four fixed bytes are counted, not the record's five.
  std::uint64_t cost = 4 + varint::len(lo_x) + varint::len(lo_y);
  // A run's header bits share bytes with its codes, so rounding to bytes happens per run.
  for (const RunFit& f : fits) cost += f.escape_bytes + ceil8(r + f.entries * (f.width_x + f.width_y));
  return std::pair{Code(FieldCode::make(lo_x, lo_y, lo_wx, lo_wy, n, m, p, q)), cost};
}

}  // namespace

std::optional<std::pair<Code, std::uint64_t>> Code::fields_cost(std::span<const Run> runs) {
  bool stopped;
  // Unbounded, the search never stops early; nothing comes back only when the spans or the header
  // width are too large.
  return fields_within(runs, ~0ULL, stopped);
}

std::pair<Code, std::uint64_t> Code::best_table(std::span<const Run> runs) {
  std::size_t pairs = 0;
  for (const Run& r : runs) pairs += r.size();
  std::vector<std::uint16_t> keys;
  keys.reserve(pairs);
  std::uint64_t entries = 0, unfit = 0;
  for (const Run& r : runs)
    for (const Pair& p : r) {
      ++entries;
      // A pair with a value over 255 has no key and always costs its varint bytes.
      if (p.x > 255 || p.y > 255) {
        unfit += varint::len(p.x) + varint::len(p.y);
        continue;
      }
      keys.push_back(static_cast<std::uint16_t>(p.x << 8 | p.y));
    }
  struct Gain {
    std::uint64_t gain;
    std::uint16_t key;
  };
  std::vector<Gain> gains;
  std::uint64_t sum = 0;
  // A key's gain is the varint bytes its pairs no longer spend once it is in the table.
  auto gain_of = [&](std::uint16_t k, std::uint64_t count) {
    const std::uint64_t g = count * (small_vlen(k >> 8) + small_vlen(k & 0xFF));
    gains.push_back(Gain{g, k});
    sum += g;
  };
  // Few pairs are counted by sorting them; many in a dense array, which
  // costs a quarter megabyte to clear. The order of the gains below is
  // total, so the way of counting changes nothing.
  if (keys.size() < 1024) {
    gains.reserve(keys.size());
    if (keys.size() < 128) {
      std::sort(keys.begin(), keys.end());
    } else {
      radix_sort(keys);
    }
    for (std::size_t i = 0; i < keys.size();) {
      std::size_t j = i + 1;
      while (j < keys.size() && keys[j] == keys[i]) ++j;
      gain_of(keys[i], j - i);
      i = j;
    }
  } else {
    std::vector<std::uint32_t> counts(65536, 0);
    std::vector<std::uint16_t> distinct;
    for (std::uint16_t k : keys)
      if (counts[k]++ == 0) distinct.push_back(k);
    gains.reserve(distinct.size());
    for (std::uint16_t k : distinct) gain_of(k, counts[k]);
  }
  // Gain descending, then x, then y: (x << 8) | y orders x then y.
  std::sort(gains.begin(), gains.end(),
            [](const Gain& a, const Gain& b) { return a.gain != b.gain ? a.gain > b.gain : a.key < b.key; });
  std::uint64_t best = ~0ULL;
  std::uint32_t best_e = 1;
  std::size_t best_c = 0;
  std::uint64_t prefix = 0;
  std::size_t taken = 0;
  for (std::uint32_t e = 1; e <= 10; ++e) {
    // One of the 2^e codes stays out of the table, so at most 2^e - 1 keys are taken, highest gain
    // first.
    const std::size_t c = std::min<std::size_t>(gains.size(), (std::size_t{1} << e) - 1);
    while (taken < c) prefix += gains[taken++].gain;
    // Four fixed bytes, two per table key, e bits for every pair, plus untabled and unfit bytes.
    // Example: 100 copies of (3, 4) give gain 200; e = 1 costs 4 + 2 + 13 = 19 and e = 2 costs 31,
    // so e = 1 wins, strict comparison keeping the smaller e on a tie.
    const std::uint64_t cost = 4 + 2 * c + ceil8(e * entries) + (sum - prefix) + unfit;
    if (cost < best) {
      best = cost;
      best_e = e;
      best_c = c;
    }
  }
  TableCode t;
  t.e = best_e;
  t.table.reserve(best_c);
  for (std::size_t i = 0; i < best_c; ++i) t.table.push_back(gains[i].key);
  return {Code(std::move(t)), best};
}

std::pair<Code, std::uint64_t> Code::choose_cost(std::span<const Run> runs) { return choose_cost(runs, ~0ULL); }

std::pair<Code, std::uint64_t> Code::choose_cost(std::span<const Run> runs, std::uint64_t bound) {
  const bool any = std::any_of(runs.begin(), runs.end(), [](const Run& r) { return !r.empty(); });
  // With no pair at all the default code costs nothing.
  if (!any) return {Code(), 0};
  auto table = best_table(runs);
  // The fields win a tie, so their fitting goes on only while they may
  // still cost no more than the table, and less than the bound.
  bool stopped;
  // The fields also come back empty when their header cannot be formed; then, as when the caller's
  // bound stops them, the table is returned whatever its cost.
  auto fields = fields_within(runs, std::min(bound, table.second + 1), stopped);
  if (fields && table.second >= fields->second) return std::move(*fields);
  return table;
}

std::size_t Code::record_len() const noexcept {
  // Matches write_to: tag, e, two count bytes and two bytes per key; for fields, tag, two varints
  // and four bytes.
  if (is_table()) return 4 + 2 * table().table.size();
  const FieldCode& f = fields();
  return 1 + varint::len(f.base_x) + varint::len(f.base_y) + 4;
}

void Code::write_to(std::vector<unsigned char>& out) const {
  if (is_table()) {
    const TableCode& t = table();
    out.push_back(1);
    out.push_back(static_cast<unsigned char>(t.e));
    out.push_back(static_cast<unsigned char>(t.table.size()));
    out.push_back(static_cast<unsigned char>(t.table.size() >> 8));
    for (std::uint16_t v : t.table) {
      out.push_back(static_cast<unsigned char>(v));
      out.push_back(static_cast<unsigned char>(v >> 8));
    }
    return;
  }
  const FieldCode& f = fields();
  out.push_back(0);
  varint::put(out, f.base_x);
  varint::put(out, f.base_y);
  // Minimum widths are at most 15, so each takes a nibble; popcount recovers each field width from
  // its mask.
  out.push_back(static_cast<unsigned char>(f.min_width_x << 4 | f.min_width_y));
  out.push_back(static_cast<unsigned char>(std::popcount(f.mask_n)));
  out.push_back(static_cast<unsigned char>(std::popcount(f.mask_m)));
  out.push_back(static_cast<unsigned char>(std::popcount(f.mask_p) << 4 | std::popcount(f.mask_q)));
}

std::optional<Code::Checked> Code::check(std::span<const unsigned char> bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] == 1) {
    if (bytes.size() < 4) return std::nullopt;
    const std::uint32_t e = bytes[1];
    if (e < 1 || e > 10) return std::nullopt;
    const std::size_t count = load_le16(bytes.data() + 2);
    // The count must be below 2^e, as best_table keeps it; comparing against the bytes left avoids
    // computing 4 + 2 * count on short input.
    if (count >= (std::size_t{1} << e) || bytes.size() - 4 < 2 * count) return std::nullopt;
    return Checked{4 + 2 * count, 4 + 2 * count};
  }
  if (bytes[0] != 0) return std::nullopt;
  auto rest = bytes.subspan(1);
  const auto bx = varint::get(rest);
  if (!bx) return std::nullopt;
  rest = rest.subspan(bx->size);
  const auto by = varint::get(rest);
  if (!by) return std::nullopt;
  rest = rest.subspan(by->size);
  if (rest.size() < 4) return std::nullopt;
  const unsigned n = rest[1], m = rest[2], p = rest[3] >> 4, q = rest[3] & 15;
  // n and m over 32 would not fit the 32-bit masks, and the header is held to 56 bits as
  // fields_within builds it.
  if (n > 32 || m > 32 || n + m + p + q > 56) return std::nullopt;
  // The first size is the bytes actually read; the second recomputes the length from the decoded
  // bases, as record_len does.
  return Checked{1 + bx->size + by->size + 4, 1 + varint::len(bx->value) + varint::len(by->value) + 4};
}

std::optional<Code::Read> Code::read(std::span<const unsigned char> bytes) {
  // Parsing below relies on this check and does not test sizes again.
  if (!check(bytes)) return std::nullopt;
  if (bytes[0] == 1) {
    const std::uint32_t e = bytes[1];
    const std::size_t count = load_le16(bytes.data() + 2);
    TableCode t;
    t.e = e;
    t.table.resize(count);
    for (std::size_t i = 0; i < count; ++i) t.table[i] = load_le16(bytes.data() + 4 + 2 * i);
    return Read{Code(std::move(t)), bytes.subspan(4 + 2 * count)};
  }
  auto rest = bytes.subspan(1);
  const auto bx = varint::get(rest);
  rest = rest.subspan(bx->size);
  const auto by = varint::get(rest);
  rest = rest.subspan(by->size);
  const unsigned n = rest[1], m = rest[2], p = rest[3] >> 4, q = rest[3] & 15;
  Code code(FieldCode::make(bx->value, by->value, rest[0] >> 4, rest[0] & 15, n, m, p, q));
  // The bytes after the record are returned so the caller can keep reading.
  return Read{std::move(code), rest.subspan(4)};
}

}  // namespace quorvale::paircode
