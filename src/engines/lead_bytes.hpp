// Skipping the positions of a text where no key starts. In a text that few
// keys occur in, most characters begin with a byte no key begins with: a
// scan over the bytes finds the next candidate far more cheaply than a
// lookup at every character, and the characters passed over are counted
// only when a match needs its offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvale {

// A set of bytes that some key begins with, and the scan for the next one.
class LeadBytes {
 public:
  // The set of every byte: the scan then stops at every position.
  static LeadBytes all() noexcept {
    LeadBytes s;
    for (unsigned b = 0; b < 256; ++b) s.add(static_cast<unsigned char>(b));
    return s;
  }

  void add(unsigned char b) noexcept {
    if (in_[b]) return;
    in_[b] = 1;
    only_ = b;
    ++count_;
  }
  bool has(unsigned char b) const noexcept { return in_[b] != 0; }

  // The first offset in [from, to) of s whose byte is in the set, or `to`.
  std::size_t next(const unsigned char* s, std::size_t from, std::size_t to) const noexcept {
    if (from >= to) return to;
    if (count_ == 1) {  // memchr is vectorised
      const auto* hit = static_cast<const unsigned char*>(std::memchr(s + from, only_, to - from));
      return hit ? from + static_cast<std::size_t>(hit - (s + from)) : to;
    }
    if (count_ == 0) return to;
    std::size_t i = from;
    for (; i + 4 <= to; i += 4) {
      if (in_[s[i]]) return i;
      if (in_[s[i + 1]]) return i + 1;
      if (in_[s[i + 2]]) return i + 2;
      if (in_[s[i + 3]]) return i + 3;
    }
    for (; i < to; ++i)
      if (in_[s[i]]) return i;
    return to;
  }

 private:
  std::array<unsigned char, 256> in_{};
  unsigned count_ = 0;
  unsigned char only_ = 0;
};

namespace text_scan {

// The bytes of s[from, to) that are not UTF-8 continuation bytes.
inline std::size_t non_continuation(const unsigned char* s, std::size_t from, std::size_t to) noexcept {
  std::size_t n = 0, i = from;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  for (; i + 8 <= to; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    // A continuation byte is 10xxxxxx: its top bit set, the next one clear.
    const std::uint64_t cont = (w & ~(w << 1)) & HIGH;
    n += 8 - (((cont >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < to; ++i) n += (s[i] & 0xC0) != 0x80;
  return n;
}

}  // namespace text_scan
}  // namespace quorvale
