// The tail of a minimal perfect hash build: the keys no level placed, each
// group given the lowest 16-bit pilot that sends its keys to free, distinct
// slots; the placers that find it (portable, and with AVX2 or the 512-bit
// vectors where the processor has them).
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "mphf_build.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVALE_TAIL_WIDE 1
#endif

namespace quorvale::mphf_build {

unsigned tail_probe_portable(std::uint64_t t, std::uint64_t base, std::uint64_t m, const std::uint64_t* words,
                             std::uint64_t* slots) {
  unsigned free = 0;
  for (unsigned j = 0; j < TAIL_LANES; ++j) {
    const std::uint64_t s = range(splitmix64(t + (base + j) * PHI), m);
    slots[j] = s;
    free |= static_cast<unsigned>(((words[s >> 6] >> (s & 63)) & 1) ^ 1) << j;
  }
  return free;
}

namespace {

template <class Probe>
inline std::int32_t place_group(Probe probe, const std::uint64_t* ts, std::uint32_t size,
                                                       std::uint64_t m, std::uint64_t* words, std::uint64_t* lanes) {
  // Pilots are tried TAIL_LANES at a time: every key's slots for them, then
  // the first pilot whose slots are all free and distinct wins.
  for (std::uint64_t base = 0; base <= 0xffff; base += TAIL_LANES) {
    unsigned free = (1u << TAIL_LANES) - 1;
    for (std::uint32_t i = 0; i < size && free != 0; ++i) free &= probe(ts[i], base, m, words, lanes + i * TAIL_LANES);
    for (; free != 0; free &= free - 1) {
      const unsigned j = static_cast<unsigned>(std::countr_zero(free));
      bool distinct = true;
      for (std::uint32_t a = 1; a < size && distinct; ++a)
        for (std::uint32_t b = 0; b < a && distinct; ++b)
          distinct = lanes[a * TAIL_LANES + j] != lanes[b * TAIL_LANES + j];
      if (!distinct) continue;
      for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint64_t s = lanes[i * TAIL_LANES + j];
        words[s >> 6] |= std::uint64_t{1} << (s & 63);
      }
      return static_cast<std::int32_t>(base + j);
    }
  }
  return -1;
}

std::int32_t place_portable(const std::uint64_t* ts, std::uint32_t size, std::uint64_t m, std::uint64_t* words,
                            std::uint64_t* lanes) {
  return place_group(tail_probe_portable, ts, size, m, words, lanes);
}

// For a pilot whose every key's slot is free: the slots into lanes and,
// when they are distinct, set in the map (the pilot is taken).
inline bool take_if_distinct(const std::uint64_t* ts, std::uint32_t size, std::uint64_t m, std::uint64_t pilot,
                             std::uint64_t* words, std::uint64_t* lanes) {
  const std::uint64_t q = (pilot + 1) * PHI;
  for (std::uint32_t a = 0; a < size; ++a) {
    lanes[a] = range(fin(ts[a] + q), m);
    for (std::uint32_t b = 0; b < a; ++b)
      if (lanes[a] == lanes[b]) return false;
  }
  for (std::uint32_t a = 0; a < size; ++a) words[lanes[a] >> 6] |= std::uint64_t{1} << (lanes[a] & 63);
  return true;
}

// The placers that try pilots a block at a time: FIRST_BLOCK pilots, then
// twice as many each time up to BLOCK. The first block is short, since many
// groups place within a few pilots.
inline constexpr std::uint64_t FIRST_BLOCK = 32;
inline constexpr std::uint64_t BLOCK = 512;

// Whether slot s of the map is free, as 1 or 0: from the map's words, or
// from a byte a slot, which saves the shifts of every test where the map is
// small enough to copy for each group (a larger one costs more to copy than
// its tests save).
inline std::uint64_t free_bit(const std::uint64_t* words, std::uint64_t s) {
  return ((words[s >> 6] >> (s & 63)) & 1) ^ 1;
}

struct FreeInWords {
  const std::uint64_t* words;
  std::uint64_t operator()(std::uint64_t s) const { return free_bit(words, s); }
};

inline constexpr std::uint64_t BYTE_MAP_SLOTS = 1024;

struct FreeInBytes {
  std::uint8_t bytes[BYTE_MAP_SLOTS];
  FreeInBytes(const std::uint64_t* words, std::uint64_t m) {
    // Bit j of each byte of the free bits to byte j of eight: the byte
    // repeated, bit j kept in byte j, then the byte's top bit set by adding
    // 0x7f where it is not zero.
    for (std::uint64_t i = 0; i < (m + 7) / 8; ++i) {
      const std::uint64_t bits = (~words[i >> 3] >> (8 * (i & 7))) & 0xff;
      const std::uint64_t spread = ((bits * 0x0101010101010101ULL) & 0x8040201008040201ULL) + 0x7f7f7f7f7f7f7f7fULL;
      const std::uint64_t ones = (spread >> 7) & 0x0101010101010101ULL;
      for (unsigned j = 0; j < 8; ++j) bytes[8 * i + j] = static_cast<std::uint8_t>(ones >> (8 * j));
    }
  }
  std::uint64_t operator()(std::uint64_t s) const { return bytes[s]; }
};

// Keeps the pilots whose slot for the key with hash input t is free, of
// those from..from+count-1 (first_free) or of the count in `in` (next_free,
// which may keep them in place: out == in): every pilot is written and the
// end moved past it only when it stays, so that no branch waits on its
// slot. Returns how many stayed.
template <class Free>
inline std::size_t first_free(const Free& free, std::uint64_t t, std::uint64_t m, std::uint64_t from,
                              std::size_t count, std::uint32_t* out) {
  std::size_t kept = 0;
  std::uint64_t z = t + (from + 1) * PHI;
  for (std::size_t i = 0; i < count; ++i, z += PHI) {
    out[kept] = static_cast<std::uint32_t>(from + i);
    kept += free(range(fin(z), m));
  }
  return kept;
}

template <class Free>
inline std::size_t next_free(const Free& free, std::uint64_t t, std::uint64_t m, const std::uint32_t* in,
                             std::size_t count, std::uint32_t* out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[kept] = in[i];
    kept += free(range(fin(t + (std::uint64_t{in[i]} + 1) * PHI), m));
  }
  return kept;
}

// The placer of a processor without the vector placers, trying pilots a
// block at a time as they do (see place_blocks): most pilots end at the
// first key's slot once the map fills up, so that one is found for a whole
// block, then each further key's for the pilots left, while more than a
// few are left; those few then take every other key one pilot at a time.
// (place_group finds every key's slot for sixteen pilots at a time, the
// most of them for pilots already lost: it took twice as long.)
template <class Free>
std::int32_t place_blocked_with(const Free& free, const std::uint64_t* ts, std::uint32_t size, std::uint64_t m,
                                std::uint64_t* words, std::uint64_t* lanes) {
  constexpr std::size_t FEW = 8;
  std::uint32_t left[BLOCK];
  for (std::uint64_t base = 0, len = FIRST_BLOCK; base <= 0xffff;
       base += len, len = std::min(std::min(BLOCK, 2 * len), 0x10000 - base)) {
    std::size_t kept = first_free(free, ts[0], m, base, static_cast<std::size_t>(len), left);
    std::uint32_t passed = 1;  // the keys whose slots are free for every pilot left
    for (; passed < size && kept > FEW; ++passed) kept = next_free(free, ts[passed], m, left, kept, left);
    for (std::size_t i = 0; i < kept; ++i) {
      const std::uint64_t q = (std::uint64_t{left[i]} + 1) * PHI;
      bool ok = true;
      for (std::uint32_t a = 0; a < size && ok; ++a) {
        lanes[a] = range(fin(ts[a] + q), m);
        ok = a < passed || free(lanes[a]);
        for (std::uint32_t b = 0; b < a && ok; ++b) ok = lanes[a] != lanes[b];
      }
      if (!ok) continue;
      for (std::uint32_t a = 0; a < size; ++a) words[lanes[a] >> 6] |= std::uint64_t{1} << (lanes[a] & 63);
      return static_cast<std::int32_t>(left[i]);
    }
  }
  return -1;
}

std::int32_t place_blocked(const std::uint64_t* ts, std::uint32_t size, std::uint64_t m, std::uint64_t* words,
                           std::uint64_t* lanes) {
  if (m <= BYTE_MAP_SLOTS) return place_blocked_with(FreeInBytes(words, m), ts, size, m, words, lanes);
  return place_blocked_with(FreeInWords{words}, ts, size, m, words, lanes);
}

}  // namespace

#ifdef QUORVALE_TAIL_WIDE
namespace {

// The splitmix64 finaliser of z over eight lanes, and the slot of each
// result in a map of m slots: the high word of z * m, which for m < 2^32 is
// (hi(z) * m + (lo(z) * m >> 32)) >> 32 without overflow, two 32-bit
// products. (Vector operators and zero-masked forms: the plain intrinsics
// start from an undefined register, which the compiler takes for unset.)
using Lanes = std::uint64_t __attribute__((vector_size(64)));

__attribute__((target("avx512f,avx512dq"))) inline Lanes slots_eight(Lanes z, __m512i m) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const Lanes high = reinterpret_cast<Lanes>(_mm512_maskz_mul_epu32(0xff, reinterpret_cast<__m512i>(z >> 32), m));
  const Lanes low = reinterpret_cast<Lanes>(_mm512_maskz_mul_epu32(0xff, reinterpret_cast<__m512i>(z), m)) >> 32;
  return (high + low) >> 32;
}

// A map of up to 16 words is read from registers (a gather costs more than
// the hashing on some processors), a larger one gathered.
template <unsigned Words>
struct MapWords {
  __m512i lo, hi;
  const std::uint64_t* words;
  __attribute__((target("avx512f,avx512dq"))) explicit MapWords(const std::uint64_t* w) : words(w) {
    if constexpr (Words <= 8) {
      lo = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << Words) - 1), w);
      hi = lo;
    } else if constexpr (Words <= 16) {
      lo = _mm512_loadu_si512(w);
      hi = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << (Words - 8)) - 1), w + 8);
    } else {
      lo = hi = _mm512_setzero_si512();
    }
  }
  // Which of eight slots are free.
  __attribute__((target("avx512f,avx512dq"))) __mmask8 free(Lanes s) const {
    const __m512i at = reinterpret_cast<__m512i>(s >> 6);
    __m512i w;
    if constexpr (Words <= 8)
      w = _mm512_maskz_permutexvar_epi64(0xff, at, lo);
    else if constexpr (Words <= 16)
      w = _mm512_permutex2var_epi64(lo, at, hi);
    else
      w = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xff, at, words, 8);
    // A rotation takes its count modulo 64: bit s % 64 comes to bit 0.
    const __m512i bit = _mm512_maskz_rorv_epi64(0xff, w, reinterpret_cast<__m512i>(s));
    return _mm512_testn_epi64_mask(bit, _mm512_set1_epi64(1));
  }
};

template <unsigned Words>
__attribute__((target("avx512f,avx512dq"))) inline unsigned probe_eight(std::uint64_t t, std::uint64_t base,
                                                                       std::uint64_t m, const std::uint64_t* words,
                                                                       std::uint64_t* slots) {
  const Lanes lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const Lanes s = slots_eight((t + PHI + base * PHI) + lane * PHI, _mm512_set1_epi64(static_cast<long long>(m)));
  std::memcpy(slots, &s, sizeof s);
  return MapWords<Words>(words).free(s);
}

template <unsigned Words>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512dq"))) inline unsigned probe_wide(
    std::uint64_t t, std::uint64_t base, std::uint64_t m, const std::uint64_t* words, std::uint64_t* slots) {
  static_assert(TAIL_LANES == 16);
  return probe_eight<Words>(t, base, m, words, slots) | probe_eight<Words>(t, base + 8, m, words, slots + 8) << 8;
}

// Pilots are tried a block at a time. The first key's slots are found for
// the whole block and the numbers of the pilots whose slot is free are
// packed, many to a step; then the second key's slots for those, packed
// again. The few pilots left then take every other key with no early exit:
// a pass per key over a vector or two would be a chain of short dependent
// loops, each ending in a mispredicted branch and reading what the last one
// just stored. (FIRST_BLOCK and BLOCK, above.)

// Whether the slot of the key with hash input t is free for eight pilots,
// given as p * PHI.
template <unsigned Words>
__attribute__((target("avx512f,avx512dq"))) inline __mmask8 key_free(const MapWords<Words>& map, __m512i mv,
                                                                    std::uint64_t t, Lanes pilots) {
  return map.free(slots_eight(t + PHI + pilots, mv));
}

// The lanes below `count - at`, at most eight.
inline __mmask8 lanes_below(std::size_t count, std::size_t at) {
  return count - at >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - at)) - 1);
}

// Pilot numbers are packed as 16-bit lanes where the processor packs those
// (32 pilots a step), else as 32-bit lanes (16 a step).
struct Narrow {
  using Pilot = std::uint16_t;
  static constexpr std::uint64_t STEP = 32;
};
struct Wide {
  using Pilot = std::uint32_t;
  static constexpr std::uint64_t STEP = 16;
};

#define QUORVALE_NARROW_TARGET "avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi2,popcnt"
#define QUORVALE_WIDE_TARGET "avx512f,avx512dq,popcnt"

// The first key's pass over pilots base .. base+len-1 (len a multiple of
// the step): the numbers of those whose slot is free, in order, into out.
template <unsigned Words>
__attribute__((target(QUORVALE_NARROW_TARGET))) std::size_t first_pass(Narrow, const std::uint64_t* words,
                                                                              __m512i mv, std::uint64_t t,
                                                                              std::uint64_t base, std::uint64_t len,
                                                                              std::uint16_t* out) {
  const MapWords<Words> map(words);  // its own copy: no packing store can touch it, so it stays in registers
  const Lanes lane = {0, 1, 2, 3, 4, 5, 6, 7};
  __m512i numbers = _mm512_add_epi16(
      _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                       6, 5, 4, 3, 2, 1, 0),
      _mm512_set1_epi16(static_cast<short>(base)));
  Lanes z = t + (base + 1) * PHI + lane * PHI;
  std::size_t standing = 0;
  for (std::uint64_t v = 0; v < len; v += 32, z += 32 * PHI) {
    const __mmask8 a = map.free(slots_eight(z, mv));
    const __mmask8 b = map.free(slots_eight(z + 8 * PHI, mv));
    const __mmask8 c = map.free(slots_eight(z + 16 * PHI, mv));
    const __mmask8 d = map.free(slots_eight(z + 24 * PHI, mv));
    const __mmask32 ok = _mm512_kunpackw(_mm512_kunpackb(d, c), _mm512_kunpackb(b, a));
    _mm512_storeu_si512(out + standing, _mm512_maskz_compress_epi16(ok, numbers));
    standing += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(ok)));
    numbers = _mm512_add_epi16(numbers, _mm512_set1_epi16(32));
  }
  return standing;
}

template <unsigned Words>
__attribute__((target(QUORVALE_WIDE_TARGET))) inline std::size_t first_pass(Wide, const std::uint64_t* words,
                                                                            __m512i mv, std::uint64_t t,
                                                                            std::uint64_t base, std::uint64_t len,
                                                                            std::uint32_t* out) {
  const MapWords<Words> map(words);  // its own copy: no packing store can touch it, so it stays in registers
  const Lanes lane = {0, 1, 2, 3, 4, 5, 6, 7};
  __m512i numbers = _mm512_add_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                     _mm512_set1_epi32(static_cast<int>(base)));
  Lanes z = t + (base + 1) * PHI + lane * PHI;
  std::size_t standing = 0;
  for (std::uint64_t v = 0; v < len; v += 16, z += 16 * PHI) {
    const __mmask8 a = map.free(slots_eight(z, mv));
    const __mmask8 b = map.free(slots_eight(z + 8 * PHI, mv));
    const __mmask16 ok = _mm512_kunpackb(b, a);
    _mm512_storeu_si512(out + standing, _mm512_maskz_compress_epi32(ok, numbers));
    standing += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(ok)));
    numbers = _mm512_add_epi32(numbers, _mm512_set1_epi32(16));
  }
  return standing;
}

// Eight pilot numbers as p * PHI.
__attribute__((target("avx512f,avx512dq"))) inline Lanes pilots_at(const std::uint16_t* p) {
  const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return reinterpret_cast<Lanes>(_mm512_maskz_cvtepu16_epi64(0xff, n)) * PHI;
}
__attribute__((target("avx512f,avx512dq"))) inline Lanes pilots_at(const std::uint32_t* p) {
  const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return reinterpret_cast<Lanes>(_mm512_maskz_cvtepu32_epi64(0xff, n)) * PHI;
}

// The second key's pass over the standing pilot numbers in: those whose
// slot is free, in order, into out.
template <unsigned Words>
__attribute__((target(QUORVALE_NARROW_TARGET))) std::size_t second_pass(Narrow, const std::uint64_t* words, __m512i mv,
                                                                        std::uint64_t t, std::size_t standing,
                                                                        const std::uint16_t* in, std::uint16_t* out) {
  const MapWords<Words> map(words);  // its own copy: no packing store can touch it, so it stays in registers
  std::size_t kept = 0;
  for (std::size_t at = 0; at < standing; at += 8) {
    const __mmask8 ok = lanes_below(standing, at) & key_free(map, mv, t, pilots_at(in + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kept),
                     _mm_maskz_compress_epi16(ok, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at))));
    kept += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(ok)));
  }
  return kept;
}

template <unsigned Words>
__attribute__((target(QUORVALE_WIDE_TARGET))) inline std::size_t second_pass(Wide, const std::uint64_t* words,
                                                                             __m512i mv, std::uint64_t t,
                                                                             std::size_t standing,
                                                                             const std::uint32_t* in,
                                                                             std::uint32_t* out) {
  const MapWords<Words> map(words);  // its own copy: no packing store can touch it, so it stays in registers
  std::size_t kept = 0;
  for (std::size_t at = 0; at < standing; at += 8) {
    const __mmask8 ok = lanes_below(standing, at) & key_free(map, mv, t, pilots_at(in + at));
    _mm512_storeu_si512(out + kept, _mm512_maskz_compress_epi32(ok, _mm512_maskz_loadu_epi32(0xff, in + at)));
    kept += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(ok)));
  }
  return kept;
}

// The passes of a packing are made with its own instructions, the rest with
// the common ones; inlined into a placer made for the packing.
template <class Packing, unsigned Words>
[[gnu::always_inline]] __attribute__((target(QUORVALE_WIDE_TARGET))) inline std::int32_t place_blocks(const std::uint64_t* ts,
                                                                                std::uint32_t size, std::uint64_t m,
                                                                                std::uint64_t* words,
                                                                                std::uint64_t* lanes) {
  using Pilot = typename Packing::Pilot;
  const MapWords<Words> map(words);
  const __m512i mv = _mm512_set1_epi64(static_cast<long long>(m));
  // Pilot numbers standing after the first key and after the second, with
  // room past the last for a packing store; which of them pass every other
  // key, a byte per eight.
  alignas(64) Pilot first[BLOCK + 64 / sizeof(Pilot)], second[BLOCK + 64 / sizeof(Pilot)];
  std::uint8_t rest[BLOCK / 8];
  static_assert(FIRST_BLOCK % Packing::STEP == 0 && BLOCK % Packing::STEP == 0);
  for (std::uint64_t base = 0, len = FIRST_BLOCK; base <= 0xffff;
       base += len, len = std::min(std::min(BLOCK, 2 * len), 0x10000 - base)) {
    const std::size_t standing = first_pass<Words>(Packing{}, words, mv, ts[0], base, len, first);
    std::size_t kept = standing;
    const Pilot* left = first;
    if (size >= 2) {
      kept = second_pass<Words>(Packing{}, words, mv, ts[1], standing, first, second);
      left = second;
    }
    const std::size_t vectors = (kept + 7) / 8;
    for (std::size_t v = 0; v < vectors; ++v) {
      __mmask8 ok = lanes_below(kept, 8 * v);
      if (size > 2) {
        const Lanes pilots = pilots_at(left + 8 * v);
        for (std::uint32_t i = 2; i < size; ++i) ok &= key_free(map, mv, ts[i], pilots);
      }
      rest[v] = ok;
    }
    // Every key's slot is free for these pilots, lowest first: the first
    // whose slots are distinct wins.
    for (std::size_t v = 0; v < vectors; ++v) {
      for (unsigned ok = rest[v]; ok != 0; ok &= ok - 1) {
        const std::uint64_t pilot = left[8 * v + static_cast<unsigned>(std::countr_zero(ok))];
        if (take_if_distinct(ts, size, m, pilot, words, lanes)) return static_cast<std::int32_t>(pilot);
      }
    }
  }
  return -1;
}

template <unsigned Words>
__attribute__((target(QUORVALE_NARROW_TARGET), flatten)) std::int32_t place_narrow(const std::uint64_t* ts,
                                                                                  std::uint32_t size, std::uint64_t m,
                                                                                  std::uint64_t* words,
                                                                                  std::uint64_t* lanes) {
  return place_blocks<Narrow, Words>(ts, size, m, words, lanes);
}

template <unsigned Words>
__attribute__((target(QUORVALE_WIDE_TARGET), flatten)) std::int32_t place_wide(const std::uint64_t* ts,
                                                                              std::uint32_t size, std::uint64_t m,
                                                                              std::uint64_t* words,
                                                                              std::uint64_t* lanes) {
  return place_blocks<Wide, Words>(ts, size, m, words, lanes);
}

// The placer of a processor with AVX2 but not the 512-bit vectors, for a
// map of up to 512 slots (a tail of up to 491 keys, which is every tail a
// build meets in practice). A 64-bit lane product takes three 32-bit ones,
// so four lanes cost about what four scalar pilots do; but the vector unit
// multiplies beside the scalar one, so each step hashes four pilots in
// vector lanes and the next four in scalar code, both at once (a step of
// eight vector lanes or of eight scalar pilots takes half again as long).
// The map's free bits are read from registers by the vector lanes and from
// a byte a slot by the scalar ones. Pilots are tried a block at a time as
// place_blocks does: the first key's slot over the whole block, the pilot
// numbers whose slot is free packed, a step at a time, by a table of byte
// shuffles; then each further key over those left, the same way.

#define QUORVALE_MIXED_TARGET "avx2,popcnt"

// z * c for a 64-bit constant c, in four lanes: three 32-bit products.
__attribute__((target(QUORVALE_MIXED_TARGET))) inline __m256i times_four(__m256i z, std::uint64_t c) {
  const __m256i low = _mm256_set1_epi64x(static_cast<long long>(c & 0xffffffff));
  const __m256i high = _mm256_set1_epi64x(static_cast<long long>(c >> 32));
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(z, 32), low), _mm256_mul_epu32(z, high));
  return _mm256_add_epi64(_mm256_mul_epu32(z, low), _mm256_slli_epi64(cross, 32));
}

// The slot of each of four hash inputs z in a map of m < 2^32 slots (the
// finaliser, then the high word of the product, as slots_eight).
__attribute__((target(QUORVALE_MIXED_TARGET))) inline __m256i slots_four(__m256i z, __m256i m) {
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 30));
  z = times_four(z, 0xbf58476d1ce4e5b9ULL);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 27));
  z = times_four(z, 0x94d049bb133111ebULL);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
  const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(z, 32), m);
  const __m256i low = _mm256_srli_epi64(_mm256_mul_epu32(z, m), 32);
  return _mm256_srli_epi64(_mm256_add_epi64(high, low), 32);
}

// The free bits of a map of up to 4 words (Words 4) or 8 (Words 8), in
// registers; free(s) gives which of four slots are free.
template <unsigned Words>
struct FreeWords {
  __m256i lo, hi;
  __attribute__((target(QUORVALE_MIXED_TARGET))) explicit FreeWords(const std::uint64_t* free) {
    lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(free));
    hi = Words > 4 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(free + 4)) : lo;
  }
  __attribute__((target(QUORVALE_MIXED_TARGET))) unsigned free(__m256i s) const {
    // The word of each slot by a permutation of 32-bit halves: halves 2w
    // and 2w + 1 (of the lower four words, then of the upper four).
    const __m256i w = _mm256_srli_epi64(s, 6);
    const __m256i half = _mm256_slli_epi64(w, 1);
    const __m256i at = _mm256_or_si256(half, _mm256_slli_epi64(_mm256_add_epi64(half, _mm256_set1_epi64x(1)), 32));
    __m256i word = _mm256_permutevar8x32_epi32(lo, at);
    if constexpr (Words > 4) {
      const __m256d upper = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(hi, at));
      word = _mm256_castpd_si256(
          _mm256_blendv_pd(_mm256_castsi256_pd(word), upper, _mm256_castsi256_pd(_mm256_slli_epi64(w, 61))));
    }
    // Bit s % 64 to the sign, which movemask gathers.
    const __m256i up = _mm256_andnot_si256(s, _mm256_set1_epi64x(63));
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_sllv_epi64(word, up))));
  }
};

// For each of the 256 masks of eight 16-bit lanes, the byte shuffle that
// packs the lanes set, in order, to the front (the rest zeroed).
struct PackShuffles {
  alignas(16) std::uint8_t of[256][16];
  constexpr PackShuffles() : of{} {
    for (unsigned mask = 0; mask < 256; ++mask) {
      unsigned k = 0;
      for (unsigned j = 0; j < 8; ++j)
        if ((mask >> j) & 1) {
          of[mask][2 * k] = static_cast<std::uint8_t>(2 * j);
          of[mask][2 * k + 1] = static_cast<std::uint8_t>(2 * j + 1);
          ++k;
        }
      for (; k < 8; ++k) of[mask][2 * k] = of[mask][2 * k + 1] = 0x80;
    }
  }
};
inline constexpr PackShuffles PACK_SHUFFLES{};

// Writes the pilots of `pilots` that `mask` keeps at out + kept (eight
// lanes are written) and returns the new count.
__attribute__((target(QUORVALE_MIXED_TARGET))) inline std::size_t pack_eight(std::uint16_t* out, std::size_t kept,
                                                                            __m128i pilots, unsigned mask) {
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(PACK_SHUFFLES.of[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kept), _mm_shuffle_epi8(pilots, shuffle));
  return kept + static_cast<std::size_t>(std::popcount(mask));
}

// Whether the slot of hash input z is free, as 1 or 0, from the byte map.
inline unsigned free_byte(const std::uint8_t* free, std::uint64_t z, std::uint64_t m) {
  return free[range(fin(z), m)];
}

// The first key's pass over pilots base .. base+len-1 (len a multiple of
// eight): the numbers of those whose slot is free, in order, into out.
template <unsigned Words>
__attribute__((target(QUORVALE_MIXED_TARGET))) inline std::size_t first_mixed(const FreeWords<Words>& map,
                                                                              const std::uint8_t* free, __m256i mv,
                                                                              std::uint64_t t, std::uint64_t m,
                                                                              std::uint64_t base, std::uint64_t len,
                                                                              std::uint16_t* out) {
  __m256i z = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(t + (base + 1) * PHI)),
                               _mm256_setr_epi64x(0, static_cast<long long>(PHI), static_cast<long long>(2 * PHI),
                                                  static_cast<long long>(3 * PHI)));
  const __m256i step = _mm256_set1_epi64x(static_cast<long long>(8 * PHI));
  __m128i pilots = _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<short>(base)));
  std::uint64_t y = t + (base + 5) * PHI;  // the scalar lanes', pilots 4..7 of a step
  std::size_t kept = 0;
  for (std::uint64_t i = 0; i < len; i += 8, y += 8 * PHI) {
    unsigned ok = map.free(slots_four(z, mv));
    for (unsigned j = 0; j < 4; ++j) ok |= free_byte(free, y + j * PHI, m) << (4 + j);
    kept = pack_eight(out, kept, pilots, ok);
    z = _mm256_add_epi64(z, step);
    pilots = _mm_add_epi16(pilots, _mm_set1_epi16(8));
  }
  return kept;
}

// A further key's pass over the count pilot numbers of in: those whose slot
// is free, in order, into out (not in: a load across the packing stores
// just made would wait for them). Reads in up to a step past count.
template <unsigned Words>
__attribute__((target(QUORVALE_MIXED_TARGET))) inline std::size_t next_mixed(const FreeWords<Words>& map,
                                                                             const std::uint8_t* free, __m256i mv,
                                                                             std::uint64_t t, std::uint64_t m,
                                                                             const std::uint16_t* in,
                                                                             std::size_t count, std::uint16_t* out) {
  const __m256i first = _mm256_set1_epi64x(static_cast<long long>(t + PHI));  // pilot p's input is first + p * PHI
  std::size_t kept = 0;
  for (std::size_t at = 0; at < count; at += 8) {
    const __m128i pilots = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
    // p * PHI for p < 2^16: two 32-bit products.
    const __m256i p = _mm256_cvtepu16_epi64(pilots);
    const __m256i times = _mm256_add_epi64(
        _mm256_mul_epu32(p, _mm256_set1_epi64x(static_cast<long long>(PHI & 0xffffffff))),
        _mm256_slli_epi64(_mm256_mul_epu32(p, _mm256_set1_epi64x(static_cast<long long>(PHI >> 32))), 32));
    unsigned ok = map.free(slots_four(_mm256_add_epi64(first, times), mv));
    for (unsigned j = 0; j < 4; ++j) ok |= free_byte(free, t + (std::uint64_t{in[at + 4 + j]} + 1) * PHI, m) << (4 + j);
    if (count - at < 8) ok &= (1u << (count - at)) - 1;
    kept = pack_eight(out, kept, pilots, ok);
  }
  return kept;
}

template <unsigned Words>
__attribute__((target(QUORVALE_MIXED_TARGET), flatten)) std::int32_t place_mixed(const std::uint64_t* ts,
                                                                                std::uint32_t size, std::uint64_t m,
                                                                                std::uint64_t* words,
                                                                                std::uint64_t* lanes) {
  // The free bits as words (the words past the map's own read as taken)
  // and as a byte a slot.
  alignas(32) std::uint64_t free_words[8] = {};
  for (unsigned i = 0; i < Words && i < ((m - 1) >> 6) + 1; ++i) free_words[i] = ~words[i];
  alignas(32) std::uint8_t free[64 * Words];
  {
    // Byte k of a 32-slot run takes bit k of its 32 bits.
    const __m256i from = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                          3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
    for (unsigned i = 0; i < 2 * Words; ++i) {
      std::uint32_t run;
      std::memcpy(&run, reinterpret_cast<const char*>(free_words) + 4 * i, 4);
      const __m256i bytes = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(run)), from), bit);
      _mm256_store_si256(reinterpret_cast<__m256i*>(free + 32 * i),
                         _mm256_and_si256(_mm256_cmpeq_epi8(bytes, bit), _mm256_set1_epi8(1)));
    }
  }
  const FreeWords<Words> map(free_words);
  const __m256i mv = _mm256_set1_epi64x(static_cast<long long>(m));
  // Two lists, a pass reading one and writing the other, with room for the
  // last packing store and for the step read past the end.
  alignas(16) std::uint16_t lists[2][BLOCK + 16] = {};
  for (std::uint64_t base = 0, len = FIRST_BLOCK; base <= 0xffff;
       base += len, len = std::min(std::min(BLOCK, 2 * len), 0x10000 - base)) {
    std::uint16_t* left = lists[0];
    std::size_t kept = first_mixed<Words>(map, free, mv, ts[0], m, base, len, left);
    for (std::uint32_t a = 1; a < size && kept != 0; ++a) {
      kept = next_mixed<Words>(map, free, mv, ts[a], m, left, kept, lists[a & 1]);
      left = lists[a & 1];
    }
    // Every key's slot is free for these pilots, lowest first: the first
    // whose slots are distinct wins.
    for (std::size_t i = 0; i < kept; ++i)
      if (take_if_distinct(ts, size, m, left[i], words, lanes)) return static_cast<std::int32_t>(left[i]);
  }
  return -1;
}

bool has_mixed() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return has;
}

// The mixed placer for a map of m slots, or null where it does not run.
TailPlace mixed_for(std::uint64_t m) {
  if (m == 0 || !has_mixed()) return nullptr;
  if (m <= 256) return place_mixed<4>;
  if (m <= 512) return place_mixed<8>;
  return nullptr;
}

bool has_wide() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("popcnt");
  return has;
}

bool has_narrow() {
  static const bool has = has_wide() && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi2");
  return has;
}

// The variant of a map of m slots: one made for its number of words up to
// 16 (read from registers), else the gathering one. `Of::make<W>` is the
// variant for W words.
template <class Fn, class Of>
Fn wide_for(std::uint64_t m) {
  static constexpr std::array<Fn, 17> by_words = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, 17>{Of::template make<static_cast<unsigned>(I + 1)>()...};
  }(std::make_index_sequence<17>{});
  const std::uint64_t words = ((m - 1) >> 6) + 1;
  return by_words[std::min<std::uint64_t>(words, 17) - 1];
}

struct NarrowPlacers {
  template <unsigned W>
  static constexpr TailPlace make() { return place_narrow<W>; }
};
struct WidePlacers {
  template <unsigned W>
  static constexpr TailPlace make() { return place_wide<W>; }
};
struct WideProbes {
  template <unsigned W>
  static constexpr TailProbe make() { return probe_wide<W>; }
};

bool vectors_for(std::uint64_t m) { return has_wide() && m != 0 && m < (std::uint64_t{1} << 32); }

TailPlace narrow_for(std::uint64_t m) { return wide_for<TailPlace, NarrowPlacers>(m); }

TailPlace wide_place_for(std::uint64_t m) { return wide_for<TailPlace, WidePlacers>(m); }

}  // namespace

TailProbe tail_probe_wide(std::uint64_t m) {
  if (!vectors_for(m)) return nullptr;
  return wide_for<TailProbe, WideProbes>(m);
}

TailPlace tail_place(std::uint64_t m) {
  if (vectors_for(m)) return has_narrow() ? narrow_for(m) : wide_place_for(m);
  if (const TailPlace mixed = mixed_for(m)) return mixed;
  return place_blocked;
}

std::vector<TailPlacer> tail_places(std::uint64_t m) {
  std::vector<TailPlacer> all{{"portable", place_portable}, {"blocked", place_blocked}};
  if (const TailPlace mixed = mixed_for(m)) all.push_back({"mixed", mixed});
  if (vectors_for(m)) all.push_back({"wide", wide_place_for(m)});
  if (vectors_for(m) && has_narrow()) all.push_back({"narrow", narrow_for(m)});
  return all;
}
#else
TailProbe tail_probe_wide(std::uint64_t) { return nullptr; }
TailPlace tail_place(std::uint64_t) { return place_blocked; }
std::vector<TailPlacer> tail_places(std::uint64_t) { return {{"portable", place_portable}, {"blocked", place_blocked}}; }
#endif

Tail build_tail(std::span<const std::uint64_t> keys) {
  Tail tail;
  const std::uint64_t k = keys.size();
  if (k == 0) {
    tail.map = Map(0, 0);
    return tail;
  }
  const std::uint64_t m = (25 * k + 23) / 24;
  const std::uint64_t P = std::max<std::uint64_t>((2 * k + 12) / 13, 1);
  // The keys' t values by bucket, ascending within each, and the buckets in
  // placing order: larger first, in bucket order among equals. Counting
  // sorts, as there are few buckets and fewer sizes.
  std::vector<std::uint64_t> hashed(static_cast<std::size_t>(k)), sorted(static_cast<std::size_t>(k));
  std::vector<std::uint32_t> bucket_of(static_cast<std::size_t>(k));
  std::vector<std::uint32_t> starts(static_cast<std::size_t>(P) + 1), cursor(static_cast<std::size_t>(P));
  std::vector<std::uint32_t> order, of_size;
  std::vector<std::uint64_t> lanes;  // a group's slots for the pilots tried together
  const TailPlace place = tail_place(m);
  for (unsigned a = 0; a < TAIL_ATTEMPTS; ++a) {
    const std::uint64_t seed = splitmix64(TAIL_SEED_BASE + a);
    std::fill(starts.begin(), starts.end(), 0);
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t t = splitmix64(keys[i] ^ seed);
      const std::uint64_t b = range(t, P);
      hashed[i] = t;
      bucket_of[i] = static_cast<std::uint32_t>(b);
      ++starts[static_cast<std::size_t>(b) + 1];
    }
    std::uint32_t largest = 0;
    for (std::size_t b = 0; b < P; ++b) {
      largest = std::max(largest, starts[b + 1]);
      starts[b + 1] += starts[b];
      cursor[b] = starts[b];
    }
    for (std::size_t i = 0; i < k; ++i) sorted[cursor[bucket_of[i]]++] = hashed[i];
    for (std::size_t b = 0; b < P; ++b) {
      std::uint64_t* first = sorted.data() + starts[b];
      std::uint64_t* last = sorted.data() + starts[b + 1];
      if (last - first > 16) {
        std::sort(first, last);
        continue;
      }
      for (std::uint64_t* i = first + 1; i < last; ++i) {
        const std::uint64_t v = *i;
        std::uint64_t* j = i;
        for (; j > first && j[-1] > v; --j) *j = j[-1];
        *j = v;
      }
    }
    of_size.assign(static_cast<std::size_t>(largest) + 2, 0);
    for (std::size_t b = 0; b < P; ++b) ++of_size[starts[b + 1] - starts[b]];
    std::uint32_t before = 0;  // buckets larger than the size at hand
    for (std::size_t size = largest; size >= 1; --size) {
      const std::uint32_t count = of_size[size];
      of_size[size] = before;
      before += count;
    }
    order.resize(before);
    for (std::size_t b = 0; b < P; ++b) {
      const std::uint32_t size = starts[b + 1] - starts[b];
      if (size != 0) order[of_size[size]++] = static_cast<std::uint32_t>(b);
    }
    lanes.resize(static_cast<std::size_t>(largest) * TAIL_LANES);
    Map map(m, 0);
    Pages<std::uint16_t> pilots = Pages<std::uint16_t>::zeroed(static_cast<std::size_t>(P));
    bool ok = true;
    for (const std::uint32_t b : order) {
      const std::uint32_t size = starts[b + 1] - starts[b];
      const std::int32_t pilot = place(sorted.data() + starts[b], size, m, map.words.data(), lanes.data());
      if (pilot < 0) {
        ok = false;
        break;
      }
      pilots[b] = static_cast<std::uint16_t>(pilot);
    }
    if (!ok) continue;
    tail.pilots = std::move(pilots);
    tail.keys = k;
    tail.buckets = P;
    tail.slots = m;
    tail.seed = seed;
    tail.map = std::move(map);
    return tail;
  }
  throw IndexError::build(MSG_NO_SEED);
}

}  // namespace quorvale::mphf_build
