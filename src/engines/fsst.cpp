#include "fsst.hpp"

#include "threads.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "phrase_mix.hpp"

namespace quorvale::fsst {

namespace {

constexpr std::uint16_t ESCAPE_ENTRY = 0x01FF;  // length 1, code 255

std::uint64_t mask_of(unsigned len) noexcept { return len >= 8 ? ~0ULL : (1ULL << (8 * len)) - 1; }

// The gains of one training round's multi-byte candidates, summed by (value,
// length): the entries in the order of their first add, found through an
// open-addressed index of at least twice as many cells. Sized for the adds
// to come, so it never grows within a round; from round to round it keeps
// its tables, and the index clears only the cells the last round took.
class GainMap {
 public:
  struct Entry {
    std::uint64_t value;
    std::uint64_t gain;
    std::uint32_t cell;
    std::uint8_t len;
  };

  // Empty, with room for `adds` distinct entries.
  void reset(std::size_t adds) {
    std::size_t cap = 16;
    while (cap < adds * 2) cap <<= 1;
    if (cap > cells_) {
      // NONE is all ones, a byte pattern.
      index_ = std::make_unique_for_overwrite<std::uint32_t[]>(cap);
      std::memset(index_.get(), 0xFF, cap * sizeof(std::uint32_t));
      cells_ = cap;
      mask_ = cap - 1;
      shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    } else {
      for (const Entry& e : entries()) index_[e.cell] = NONE;
    }
    if (adds > room_) {
      entries_ = std::make_unique_for_overwrite<Entry[]>(adds);
      room_ = adds;
    }
    count_ = 0;
  }

  void add(std::uint64_t value, std::uint8_t len, std::uint64_t gain) {
    // One multiply: the length folded in where few symbols have bytes, the
    // probe telling apart the keys that still share a cell.
    std::size_t i = static_cast<std::size_t>(((value ^ (std::uint64_t{len} << 60)) * 0x9E3779B97F4A7C15ULL) >> shift_);
    for (;;) {
      const std::uint32_t at = index_[i];
      if (at == NONE) {
        if (count_ == room_) panic("a round adds no more entries than it was sized for");
        index_[i] = static_cast<std::uint32_t>(count_);
        entries_[count_++] = Entry{value, gain, static_cast<std::uint32_t>(i), len};
        return;
      }
      Entry& e = entries_[at];
      if (e.value == value && e.len == len) {
        e.gain += gain;
        return;
      }
      i = (i + 1) & mask_;
    }
  }

  std::span<const Entry> entries() const noexcept { return {entries_.get(), count_}; }

 private:
  static constexpr std::uint32_t NONE = ~std::uint32_t{0};
  std::unique_ptr<std::uint32_t[]> index_;
  std::unique_ptr<Entry[]> entries_;
  std::size_t cells_ = 0;
  std::size_t room_ = 0;
  std::size_t count_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// A token is a symbol's code or 256 more than an escaped byte's: below 511.
constexpr unsigned TOKEN_BITS = 9;
constexpr std::uint32_t TOKEN_MASK = (1u << TOKEN_BITS) - 1;

// A candidate as one 128-bit number whose ascending order is the selection
// order: gain descending, then the bytes in lexicographic order (the value's
// 8 zero-padded bytes read big-endian), then length. From the top: 61 bits
// of the gain's complement, 64 of those bytes, 3 of the length less one. A
// gain is at most 16 times the bytes of the samples (each step adds to one
// token and one pair, 8 bytes long at most), far below 2^61.
using Candidate = unsigned __int128;
constexpr unsigned GAIN_BITS = 61;

// The gain is below 2^61: the training checks its sample size once.
Candidate candidate(std::uint64_t value, unsigned len, std::uint64_t gain) noexcept {
  const std::uint64_t rest = ((std::uint64_t{1} << GAIN_BITS) - 1) - gain;
  const std::uint64_t bytes = __builtin_bswap64(value);
  return Candidate{rest << 3 | bytes >> 61} << 64 | Candidate{bytes << 3 | (len - 1)};
}
std::uint64_t value_of(Candidate c) noexcept { return __builtin_bswap64(static_cast<std::uint64_t>(c >> 3)); }
unsigned len_of(Candidate c) noexcept { return (static_cast<unsigned>(c) & 7) + 1; }

}  // namespace

Encoder::Encoder() : two_(new std::uint16_t[65536]), slots_(SLOTS) { one_.fill(ESCAPE_ENTRY); }

std::size_t Encoder::encode(Bytes s, unsigned char* out) const noexcept {
  // An escape writes its literal unconditionally and advances by two, so
  // the data-dependent branch is left to the step's own selects.
  unsigned char* o = out;
  const unsigned char* p = s.data();
  std::size_t r = s.size();
  while (r > 0) {
    const Step st = step(p, r);
    o[0] = st.code;
    o[1] = *p;
    o += 1 + (st.code == ESCAPE);
    p += st.len;
    r -= st.len;
  }
  return static_cast<std::size_t>(o - out);
}

void Encoder::encode(Bytes s, std::vector<unsigned char>& out) const {
  const std::size_t old = out.size();
  out.resize(old + 2 * s.size());
  out.resize(old + encode(s, out.data() + old));
}

template <class Pairs>
void Table::fill(Encoder& enc, Pairs&& pairs) const {
  const std::size_t n = std::min(symbols.size(), lengths.size());
  // A pair is coded by its two-byte symbol (the last of equal ones), else by
  // the first one-byte symbol of its first byte, else escaped: the rows of
  // the pair table are the first one-byte symbols, then the two-byte
  // symbols are written over them.
  std::array<std::uint16_t, 256> first;
  first.fill(ESCAPE_ENTRY);
  for (std::size_t i = 0; i < n; ++i) {
    if (lengths[i] != 1) continue;
    const unsigned b = symbols[i] & 0xFF;
    const auto e = static_cast<std::uint16_t>((1u << 8) | i);
    enc.one_[b] = e;
    if (first[b] == ESCAPE_ENTRY) first[b] = e;
  }
  pairs(first);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned len = lengths[i];
    const std::uint64_t value = symbols[i];
    const auto e = static_cast<std::uint16_t>((len << 8) | i);
    if (len == 2) {
      enc.two_[value & 0xFFFF] = e;
    } else if (len >= 3 && len <= MAX_LENGTH) {
      Encoder::Slot& sl = enc.slots_[slot_of(value)];
      if (sl.len < len) sl = Encoder::Slot{value, mask_of(len), static_cast<unsigned char>(i),
                                           static_cast<unsigned char>(len)};
    }
  }
}

namespace {

// A step reads the pair of its first two bytes, or of its byte alone (the
// missing byte 0) at a string's end: the first 256 entries.
void write_last_bytes(std::uint16_t* two, const std::array<std::uint16_t, 256>& first) noexcept {
  std::memcpy(two, first.data(), sizeof first);
}

// Every pair: 256 copies of the row.
void write_every_pair(std::uint16_t* two, const std::array<std::uint16_t, 256>& first) noexcept {
  for (unsigned x = 0; x < 256; ++x) std::memcpy(two + (x << 8), first.data(), sizeof first);
}

}  // namespace

Encoder Table::encoder() const {
  Encoder enc;
  fill(enc, [&](const std::array<std::uint16_t, 256>& first) { write_every_pair(enc.two_.get(), first); });
  return enc;
}

Encoder Table::encoder_for(std::span<const Bytes> texts) const {
  Encoder enc;
  fill(enc, [&](const std::array<std::uint16_t, 256>& first) {
    std::uint16_t* const two = enc.two_.get();
    write_last_bytes(two, first);
    for (const Bytes& s : texts)
      for (std::size_t i = 0; i + 1 < s.size(); ++i) two[s[i] | s[i + 1] << 8] = first[s[i]];
  });
  return enc;
}

Table Table::head(std::size_t k) const {
  Table t;
  const std::size_t m = std::min(k, size());
  t.symbols.assign(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(m));
  t.lengths.assign(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(m));
  return t;
}

std::size_t Table::record_len() const noexcept {
  std::size_t len = 1 + lengths.size();
  for (std::uint8_t l : lengths) len += l;
  return len;
}

void Table::write_to(std::vector<unsigned char>& out) const {
  out.push_back(static_cast<unsigned char>(size()));
  out.insert(out.end(), lengths.begin(), lengths.end());
  for (std::size_t i = 0; i < size(); ++i)
    for (unsigned k = 0; k < lengths[i]; ++k) out.push_back(static_cast<unsigned char>(symbols[i] >> (8 * k)));
}

bool Table::check(Bytes record) noexcept {
  if (record.empty()) return false;
  const std::size_t n = record[0];
  if (record.size() - 1 < n) return false;
  // A dictionary's load checks one table a shard, thousands of them: the
  // lengths in one pass.
  std::size_t total = 0;
  bool bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned len = record[1 + i];
    bad |= len - 1 >= MAX_LENGTH;
    total += len;
  }
  return !bad && total == record.size() - 1 - n;
}

std::optional<Table> Table::from_bytes(Bytes record) {
  if (!check(record)) return std::nullopt;
  const std::size_t n = record[0];
  // Each symbol is one load where eight bytes remain.
  Table t;
  t.lengths.assign(record.begin() + 1, record.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  t.symbols.resize(n);
  std::size_t at = 1 + n;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned len = t.lengths[i];
    std::uint64_t v = 0;
    if (record.size() - at >= 8) {
      v = load_le64(record.data() + at) & (~std::uint64_t{0} >> (64 - 8 * len));
    } else {
      for (unsigned k = 0; k < len; ++k) v |= static_cast<std::uint64_t>(record[at + k]) << (8 * k);
    }
    t.symbols[i] = v;
    at += len;
  }
  return t;
}

bool Table::decode_into(Bytes codes, std::vector<unsigned char>& out, std::uint64_t count) const {
  const std::size_t old = out.size();
  const std::uint64_t by_codes = 8 * static_cast<std::uint64_t>(codes.size());
  const std::uint64_t room = count >= by_codes ? by_codes : std::min(count + 7, by_codes);
  out.resize(old + room);
  const auto got = decode(codes, out.data() + old, count);
  out.resize(old + (got ? *got : 0));
  return got.has_value();
}

Table Table::train_to(std::span<const Bytes> samples, std::size_t max, const StopProbe& stop) {
  max = std::min(max, MAX_SYMBOLS);
  Table cur;
  Pacer meter(stop);
  // Every byte of the samples adds one to its one-byte candidate whatever
  // token covers it, so those gains are the byte counts, the same each round;
  // the rounds count the multi-byte tokens and the pairs.
  std::array<std::uint64_t, 256> bytes{};
  for (const Bytes& s : samples) {
    meter.step(s.size() + 1);
    for (unsigned char b : s) ++bytes[b];
  }
  std::vector<std::uint32_t> single;
  // A round takes at most a step a byte.
  std::size_t steps = 0;
  for (unsigned b = 0; b < 256; ++b) steps += bytes[b];
  // Gains are at most 16 times the sample bytes (see Candidate).
  if (steps >= std::uint64_t{1} << (GAIN_BITS - 4)) panic("a symbol's gain stays below 2^61");
  // Few bytes (rounds of fewer steps than a sixteenth of the possible pairs
  // of tokens) sum each pair's gain into the gain map as it is met: most
  // pairs are met once, so counting them apart first would cost a second
  // map. Many count into a dense array of every pair, which only the pairs
  // met are read from and cleared in, and move to the gain map after.
  const bool few = steps < FEW_TEXT_BYTES;
  static_assert(FEW_TEXT_BYTES * 16 <= std::size_t{1} << (2 * TOKEN_BITS));
  std::vector<std::uint32_t> pair_count;
  if (!few) pair_count.assign(std::size_t{1} << (2 * TOKEN_BITS), 0);
  std::vector<std::uint32_t> touched;
  GainMap gains;
  std::vector<Candidate> cands;
  // A round over few bytes writes only the pairs its coding reads: the
  // distinct pairs of adjacent bytes, which the first round meets.
  std::vector<std::uint16_t> byte_pairs;
  // One encoder for every round: a round clears what the last one set
  // outside the pair table, whose entries it reads it writes again. Beside
  // it, the two-byte symbols of the round's table.
  Encoder enc;
  std::vector<bool> two_byte(65536, false);
  // Each slot's highest gain and first long candidate of a round, valid
  // where the slot's mark is the round's (1 to 4), and the slots a round has
  // met: a small training makes few long candidates, so nothing is cleared
  // a round.
  std::unique_ptr<std::uint64_t[]> slot_top(new std::uint64_t[SLOTS]);
  std::unique_ptr<Candidate[]> slot_best(new Candidate[SLOTS]);
  std::array<std::uint8_t, SLOTS> slot_mark{};
  std::vector<std::uint16_t> slots_met;
  std::vector<std::uint64_t> tok_value;
  std::vector<std::uint8_t> tok_len;
  for (int round = 0; round < 4; ++round) {
    const std::size_t c = cur.size();
    const std::size_t tokens = c + 256;
    const auto mark = static_cast<std::uint8_t>(round + 1);
    single.assign(tokens, 0);
    touched.clear();

    // Each token's bytes and length, looked up rather than told apart a pair
    // at a time.
    tok_value.resize(tokens);
    tok_len.resize(tokens);
    std::copy(cur.symbols.begin(), cur.symbols.end(), tok_value.begin());
    std::copy(cur.lengths.begin(), cur.lengths.end(), tok_len.begin());
    for (unsigned b = 0; b < 256; ++b) {
      tok_value[c + b] = b;
      tok_len[c + b] = 1;
    }
    // A round of few steps adds at most a pair a step.
    if (few) gains.reset(c + steps);

    // The greedy coding of every sample: a token a step (the symbol's code,
    // or c + b for an escaped byte b) and a pair for every two adjacent
    // tokens of one sample that could make a symbol (8 bytes at most), in
    // order, by `pair(prev, tok)`.
    const auto code_samples = [&](auto&& pair) {
      if (c == 0) {
        // No symbols: every step escapes one byte.
        for (const Bytes& s : samples) {
          meter.step(s.size() + 1);
          for (std::size_t i = 1; i < s.size(); ++i) pair(s[i - 1], s[i]);
        }
        return;
      }
      for (const Bytes& s : samples) {
        meter.step(s.size() + 1);
        const unsigned char* p = s.data();
        std::size_t r = s.size();
        std::size_t prev = 0;
        unsigned prev_len = MAX_LENGTH;  // no pair before the first step
        while (r > 0) {
          const Step st = enc.step(p, r);
          const std::size_t tok = st.code == ESCAPE ? c + *p : st.code;
          ++single[tok];
          if (prev_len + st.len <= MAX_LENGTH) pair(prev, tok);
          prev = tok;
          prev_len = st.len;
          p += st.len;
          r -= st.len;
        }
      }
    };
    if (c > 0) {
      if (few) {
        cur.fill(enc, [&](const std::array<std::uint16_t, 256>& first) {
          std::uint16_t* const two = enc.two_.get();
          write_last_bytes(two, first);
          for (const std::uint16_t at : byte_pairs) two[at] = first[at & 0xFF];
        });
      } else {
        cur.fill(enc, [&](const std::array<std::uint16_t, 256>& first) { write_every_pair(enc.two_.get(), first); });
      }
      for (std::size_t t = 0; t < c; ++t)
        if (cur.lengths[t] == 2) two_byte[cur.symbols[t] & 0xFFFF] = true;
    }
    if (few) {
      code_samples([&](std::size_t a, std::size_t b) {
        const unsigned la = tok_len[a], len = la + tok_len[b];
        gains.add(tok_value[a] | (tok_value[b] << (8 * la)), static_cast<std::uint8_t>(len), len);
      });
      if (c == 0)
        for (const GainMap::Entry& e : gains.entries()) byte_pairs.push_back(static_cast<std::uint16_t>(e.value));
    } else {
      code_samples([&](std::size_t a, std::size_t b) {
        const auto at = static_cast<std::uint32_t>(a << TOKEN_BITS | b);
        if (pair_count[at]++ == 0) touched.push_back(at);
      });
      gains.reset(c + touched.size());
      for (const std::uint32_t at : touched) {
        const std::size_t a = at >> TOKEN_BITS, b = at & TOKEN_MASK;
        const std::uint64_t k = std::exchange(pair_count[at], 0);
        const unsigned la = tok_len[a], lb = tok_len[b];
        gains.add(tok_value[a] | (tok_value[b] << (8 * la)), static_cast<std::uint8_t>(la + lb), k * (la + lb));
      }
    }
    for (std::size_t t = 0; t < c; ++t)
      if (single[t] != 0 && tok_len[t] > 1)
        gains.add(tok_value[t], tok_len[t], static_cast<std::uint64_t>(single[t]) * tok_len[t]);

    // The next table is the first `max` candidates in their order that keep
    // the slot rule: a long one (3 bytes or more) is passed over once an
    // earlier long one has marked its slot, so of the long ones only each
    // slot's first can be taken. Which candidates those are needs no sort:
    // of the long ones each slot offers its first, which has the slot's
    // highest gain; the one-byte ones are the bytes, met by nothing else;
    // then the first `max` of those and the short ones by selection.
    // Most candidates gain too little to be among them: a first pass counts
    // the offered candidates by gain (the last count for 63 or more) and
    // finds the least gain that can be taken, and only candidates that reach
    // it are made and selected from.
    std::array<std::uint32_t, 64> by_gain{};
    const auto gain_class = [](std::uint64_t gain) { return gain < 63 ? gain : 63; };
    std::size_t offered = 0;
    for (unsigned b = 0; b < 256; ++b)
      if (bytes[b] != 0) {
        ++by_gain[gain_class(bytes[b])];
        ++offered;
      }
    for (const GainMap::Entry& e : gains.entries()) {
      if (e.len < 3) {
        ++by_gain[gain_class(e.gain)];
        ++offered;
        continue;
      }
      const unsigned slot = slot_of(e.value);
      if (slot_mark[slot] != mark) {
        slot_mark[slot] = mark;
        slot_top[slot] = e.gain;
        slots_met.push_back(static_cast<std::uint16_t>(slot));
      } else if (e.gain > slot_top[slot]) {
        slot_top[slot] = e.gain;
      }
    }
    for (const std::uint16_t slot : slots_met) {
      ++by_gain[gain_class(slot_top[slot])];
      ++offered;
      slot_best[slot] = ~Candidate{0};
    }
    std::uint64_t least = 0;
    if (offered > max) {
      std::size_t above = 0;
      for (least = 63; least > 0; --least) {
        above += by_gain[least];
        if (above >= max) break;
      }
    }
    cands.clear();
    for (unsigned b = 0; b < 256; ++b)
      if (bytes[b] != 0 && bytes[b] >= least) cands.push_back(candidate(b, 1, bytes[b]));
    for (const GainMap::Entry& e : gains.entries()) {
      if (e.gain < least) continue;
      if (e.len < 3) {
        cands.push_back(candidate(e.value, e.len, e.gain));
        continue;
      }
      const unsigned slot = slot_of(e.value);
      if (e.gain != slot_top[slot]) continue;
      const Candidate x = candidate(e.value, e.len, e.gain);
      if (x < slot_best[slot]) slot_best[slot] = x;
    }
    for (const std::uint16_t slot : slots_met)
      if (slot_top[slot] >= least) cands.push_back(slot_best[slot]);
    slots_met.clear();
    const std::size_t kept = cands.size();
    if (kept > max) {
      std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(max), cands.end());
      cands.resize(max);
    }

    // Coding under a table depends on its symbols, not on their order, and so
    // does everything a round counts: a round that picks the symbols it was
    // given would pick them again, in its own order, every round after. Only
    // the table a training returns needs its symbols sorted.
    bool same = cands.size() == c;
    for (std::size_t i = 0; same && i < cands.size(); ++i) {
      const std::uint64_t value = value_of(cands[i]);
      const unsigned len = len_of(cands[i]);
      if (len == 1) {
        same = enc.one_[value] != ESCAPE_ENTRY;
      } else if (len == 2) {
        same = two_byte[value];
      } else {
        const Encoder::Slot& sl = enc.slots_[slot_of(value)];
        same = sl.len == len && sl.value == value;
      }
    }
    if (c > 0) {
      // The next round's table fills the encoder afresh.
      enc.one_.fill(ESCAPE_ENTRY);
      for (std::size_t t = 0; t < c; ++t) {
        if (cur.lengths[t] == 2) two_byte[cur.symbols[t] & 0xFFFF] = false;
        if (cur.lengths[t] >= 3) enc.slots_[slot_of(cur.symbols[t])] = Encoder::Slot{};
      }
    }
    const bool last = same || round == 3;
    if (last) std::sort(cands.begin(), cands.end());
    cur.symbols.resize(cands.size());
    cur.lengths.resize(cands.size());
    for (std::size_t i = 0; i < cands.size(); ++i) {
      cur.symbols[i] = value_of(cands[i]);
      cur.lengths[i] = static_cast<std::uint8_t>(len_of(cands[i]));
    }
    if (last) break;
  }
  return cur;
}

}  // namespace quorvale::fsst
