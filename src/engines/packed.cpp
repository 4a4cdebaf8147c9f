/*
 * Builds, serializes and applies an alphabet that turns each byte into one or more fixed-width
 * codes. of picks the width and splits bytes between primary and secondary by frequency;
 * from_bytes and write_to move an alphabet to and from a tagged record. Both of and from_bytes
 * fill the reverse table, which put consults for each byte it codes. decode_into reads codes back
 * through the forward tables, so encoder and decoder must share one width and escape layout.
 */
#include "packed.hpp"

#include <algorithm>

namespace quorvale::packed {

namespace {

// The w-bit code (w <= 8) at `bit` of data; the caller checks that it lies
// within the data.
unsigned code_at(const unsigned char* data, std::size_t size, std::uint64_t bit, unsigned w) noexcept {
  // Two bytes are read little-endian so that a code straddling a byte boundary comes out whole:
  // with bit % 8 at most 7 and w at most 8, at most 15 bits are needed. At the last byte only that
  // byte is read, which is enough because the caller keeps bit + w within the data.
  const std::size_t at = static_cast<std::size_t>(bit / 8);
  unsigned v = data[at];
  if (at + 1 < size) v |= static_cast<unsigned>(data[at + 1]) << 8;
  return (v >> (bit % 8)) & ((1u << w) - 1);
}

}  // namespace

// A repeated byte would keep only its later index; check refuses repeats in a record, and of lists
// each byte once.
void Alphabet::build_reverse() {
  reverse.fill(ABSENT);
  for (std::size_t i = 0; i < primary.size(); ++i) reverse[primary[i]] = static_cast<std::uint16_t>(i);
  for (std::size_t j = 0; j < secondary.size(); ++j)
    reverse[secondary[j]] = static_cast<std::uint16_t>(SECONDARY | j);
}

std::optional<std::pair<Alphabet, std::uint64_t>> Alphabet::of(const std::array<std::uint64_t, 256>& histogram) {
  struct Entry {
    std::uint64_t count;
    std::uint8_t byte;
  };
  // At most 256 entries: on the stack, sorted in place.
  std::array<Entry, 256> list;
  std::size_t n = 0;
  std::uint64_t total = 0;
  for (unsigned b = 0; b < 256; ++b)
    if (histogram[b] != 0) {
      list[n++] = Entry{histogram[b], static_cast<std::uint8_t>(b)};
      total += histogram[b];
    }
  // An all-zero histogram has no byte to code.
  if (n == 0) return std::nullopt;
  // Count descending, then the smaller byte first.
  std::sort(list.begin(), list.begin() + n,
            [](const Entry& a, const Entry& b) { return a.count != b.count ? a.count > b.count : a.byte < b.byte; });
  // prefix[i] totals the i most frequent counts, so sum(from, to) counts ranks from..to-1;
  // clamping to n lets the formula below name ranks past the last byte, which add nothing.
  std::array<std::uint64_t, 257> prefix;
  prefix[0] = 0;
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + list[i].count;
  auto sum = [&](std::size_t from, std::size_t to) {
    from = std::min(from, n);
    to = std::min(to, n);
    return prefix[to] - prefix[from];
  };

  std::uint64_t best = ~0ULL;
  std::uint32_t best_w = 0;
  for (std::uint32_t w = 1; w <= 8; ++w) {
    const std::size_t p = std::size_t{1} << w;
    std::uint64_t bits;
    // Up to 2^w distinct bytes all fit the primary alphabet, so even the all-ones code names a
    // byte.
    if (n <= p) {
      bits = w * total;
    } else {
      // Otherwise the 2^w - 1 most frequent bytes take one code, the next up to 2^w - 1 take
      // escape plus code, and the rest take two escapes plus raw codes. Example: counts 5, 3, 2
      // cost 5 + 2*3 + 10*2 = 31 bits at w = 1 but 2*10 = 20 at w = 2, where all fit, so w = 2
      // wins.
      const std::uint64_t raw = (8 + w - 1) / w;
      bits = w * sum(0, p - 1) + 2 * w * sum(p - 1, 2 * (p - 1)) + (2 * w + w * raw) * sum(2 * (p - 1), n);
    }
    // Strict comparison keeps the narrowest width on a tie.
    if (bits < best) {
      best = bits;
      best_w = w;
    }
  }

  Alphabet a;
  a.width = best_w;
  const std::size_t p = std::size_t{1} << best_w;
  // The same split as the winning cost, so the alphabets match the returned bit count.
  const std::size_t prim = n <= p ? n : p - 1;
  const std::size_t sec_end = n <= p ? n : std::min(n, 2 * (p - 1));
  a.primary.reserve(prim);
  a.secondary.reserve(sec_end - prim);
  for (std::size_t i = 0; i < prim; ++i) a.primary.push_back(list[i].byte);
  for (std::size_t i = prim; i < sec_end; ++i) a.secondary.push_back(list[i].byte);
  a.build_reverse();
  return std::pair{std::move(a), best};
}

bool Alphabet::check(std::span<const unsigned char> record) noexcept {
  if (record.size() < 4 || record[0] != 1) return false;
  const std::uint32_t w = record[1];
  if (w < 1 || w > 8) return false;
  const std::size_t a = std::size_t{record[2]} + 1;
  const std::size_t s = record[3];
  if (record.size() != 4 + a + s) return false;
  if (a > (std::size_t{1} << w) || s > (std::size_t{1} << w) - 1) return false;
  // With a secondary alphabet the escape code must be free, so the primary must fill exactly the
  // 2^w - 1 codes below it.
  if (s > 0 && a != (std::size_t{1} << w) - 1) return false;
  // Primary and secondary bytes are all distinct.
  std::array<bool, 256> seen{};
  for (std::size_t i = 4; i < record.size(); ++i) {
    if (seen[record[i]]) return false;
    seen[record[i]] = true;
  }
  return true;
}

std::optional<Alphabet> Alphabet::from_bytes(std::span<const unsigned char> record) {
  if (!check(record)) return std::nullopt;
  const std::size_t a = std::size_t{record[2]} + 1;
  Alphabet alpha;
  alpha.width = record[1];
  alpha.primary.assign(record.begin() + 4, record.begin() + 4 + static_cast<std::ptrdiff_t>(a));
  alpha.secondary.assign(record.begin() + 4 + static_cast<std::ptrdiff_t>(a), record.end());
  alpha.build_reverse();
  return alpha;
}

void Alphabet::write_to(std::vector<unsigned char>& out) const {
  out.push_back(1);
  out.push_back(static_cast<unsigned char>(width));
  out.push_back(static_cast<unsigned char>(primary.size() - 1));
  out.push_back(static_cast<unsigned char>(secondary.size()));
  out.insert(out.end(), primary.begin(), primary.end());
  out.insert(out.end(), secondary.begin(), secondary.end());
}

void Alphabet::put(std::uint8_t byte, std::uint64_t& bits, std::uint32_t& pending,
                   std::vector<unsigned char>& out) const {
  // Codes are ORed in above the pending bits and whole bytes leave from the bottom, so pending
  // stays below 8 between calls and bits holds at most 15.
  auto emit = [&](std::uint64_t code) {
    bits |= code << pending;
    pending += width;
    while (pending >= 8) {
      out.push_back(static_cast<unsigned char>(bits));
      bits >>= 8;
      pending -= 8;
    }
  };
  const std::uint16_t r = reverse[byte];
  if (r < SECONDARY) {
    emit(r);
  } else if (r != ABSENT) {
    emit(escape());
    emit(r & 0x7FFF);
  } else {
    emit(escape());
    emit(escape());
    const std::uint32_t mask = escape();
    // The escape doubles as the w-bit mask. Example, w = 3: raw_codes is 3 and byte 0xB5 goes out
    // as 5, 6, 2.
    for (std::uint32_t k = 0; k < raw_codes(); ++k) emit((static_cast<std::uint32_t>(byte) >> (k * width)) & mask);
  }
}

bool Alphabet::decode_into(const unsigned char* data, std::size_t size, std::uint64_t bit, std::uint64_t y,
                           std::vector<unsigned char>& out, std::uint64_t count) const {
  const std::uint64_t limit = std::min(count, y);
  const std::uint64_t end_bit = static_cast<std::uint64_t>(size) * 8;
  const unsigned w = width;
  std::uint64_t used = 0;  // codes read
  auto next = [&](unsigned& code) {
    if (used == y || bit + w > end_bit) return false;
    code = code_at(data, size, bit, w);
    bit += w;
    ++used;
    return true;
  };
  std::uint64_t appended = 0;
  unsigned code = 0;
  // Without a secondary alphabet every code, all ones included, is a primary index, one per byte.
  if (secondary.empty()) {
    for (; appended < limit; ++appended) {
      if (!next(code) || code >= primary.size()) return false;
      out.push_back(primary[code]);
    }
    return true;
  }
  const unsigned e = escape();
  // When y codes run out between bytes the loop ends true with fewer than limit bytes; running out
  // inside an escape fails in next.
  while (appended < limit && used < y) {
    if (!next(code)) return false;
    if (code != e) {
      if (code >= primary.size()) return false;
      out.push_back(primary[code]);
    } else {
      if (!next(code)) return false;
      if (code != e) {
        if (code >= secondary.size()) return false;
        out.push_back(secondary[code]);
      } else {
        unsigned byte = 0;
        for (std::uint32_t k = 0; k < raw_codes(); ++k) {
          if (!next(code)) return false;
          // Widths that do not divide 8 give more than 8 bits here; the cast keeps the low 8.
          byte |= code << (k * w);
        }
        out.push_back(static_cast<unsigned char>(byte));
      }
    }
    ++appended;
  }
  return true;
}

}  // namespace quorvale::packed
