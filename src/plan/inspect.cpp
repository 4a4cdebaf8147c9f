/*
 * Reads just enough of a blob to report its kind, format magic, key count and region sizes,
 * without loading the whole blob. parse reads the four-byte magic through a Window, which bounds
 * every read to its own slice of a SliceSource or FileSource, then hands the blob to a reader for
 * its kind. Each reader decodes fixed header fields and checks, with arithmetic that throws on
 * overflow or on going below zero, that the regions those fields declare fit the blob's length. An
 * overlay parses its embedded base through a narrower Window with nested set, so overlays cannot
 * nest. It derives live keys from the base's count, its additions and the set bits of its
 * tombstone words.
 */
#include "inspect.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "closed_hash.hpp"
#include "compact_hash/compact_hash.hpp"
#include "dict_index/frame.hpp"
#include "double_array.hpp"
#include "hashed_dict.hpp"
#include "output/output.hpp"
#include "overlay.hpp"
#include "perfect_hash.hpp"

namespace quorvale::inspect {

namespace {

using kinds::Kind;

// Every size or bounds failure in this file ends here, so a malformed header reports the same
// error as a short read.
[[noreturn]] void truncated() { throw IndexError::format(MSG_TRUNCATED); }

// Size arithmetic on header values: anything that leaves 64 bits, or goes
// below zero, is a length that cannot be.
std::uint64_t sub(std::uint64_t a, std::uint64_t b) {
  // Example: sub(10, 12) throws instead of wrapping to 2^64 - 2, a value that would pass every
  // later length check.
  if (b > a) truncated();
  return a - b;
}
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) truncated();
  return r;
}
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) truncated();
  return r;
}
// b must be nonzero, and every caller rules out zero first. Example: ceil_div(10, 4) = 2 + 1 = 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

// A fixed header, read once and decoded in memory.
class Header {
 public:
  // Throws before reading when the window is shorter than the header, so the whole header is read
  // in one call.
  Header(const Window& w, std::uint64_t len) {
    if (w.len < len) truncated();
    bytes_ = w.read(0, len);
  }
  // No bounds check: each caller's offset plus the field width must lie inside the length given to
  // the constructor.
  std::uint8_t u8(std::size_t at) const noexcept { return bytes_[at]; }
  std::uint16_t u16(std::size_t at) const noexcept { return load_le16(bytes_.data() + at); }
  std::uint32_t u32(std::size_t at) const noexcept { return load_le32(bytes_.data() + at); }
  std::uint64_t u64(std::size_t at) const noexcept { return load_le64(bytes_.data() + at); }

 private:
  std::vector<unsigned char> bytes_;
};

BlobInfo info_of(Kind kind, std::string format, std::uint64_t bytes) {
  BlobInfo info;
  info.kind = kind;
  info.format = std::move(format);
  info.bytes = bytes;
  return info;
}

// The key count at offset 8 is read through the window's checked u64, so an image shorter than 16
// bytes throws. The whole window counts as image bytes.
BlobInfo mphf_image(const Window& w, std::string format) {
  BlobInfo info = info_of(Kind::Mphf, std::move(format), w.len);
  info.keys = w.u64(8);
  info.mph_bytes = w.len;
  return info;
}

BlobInfo string_index(const Window& w, std::string format) {
  BlobInfo info = info_of(Kind::StringIndex, std::move(format), w.len);
  // The transducer's footer: key count and root address, then a checksum
  // from version 3 on.
  const std::uint64_t footer = w.u64(4) > 2 ? 20 : 16;
  info.keys = w.u64(sub(w.len, footer));
  return info;
}

// The hash kinds' headers: a key count at 4, the image length and the side
// entry count at fixed places, a fingerprint width and an embedded
// dictionary's length in some. What follows the header is the image, the
// dictionary, the main region and the side table.
struct HashLayout {
  Kind kind;
  std::uint64_t header;
  std::size_t fingerprint_at;  // 0: none
  std::size_t dict_at;         // 0: none
  std::size_t mph_at;
  std::size_t side_at;
  std::uint64_t side_entry;  // bytes a side entry
  // Whether the leftover bytes are stored in arena_bytes; they are computed and checked either
  // way.
  bool reports_arena;
};

// Example: COMPACT reads its fingerprint width at 12, its image length at 16 and its side count at
// 24, and each side entry takes 20 bytes.
constexpr HashLayout PERFECT{Kind::PerfectHashIndex, perfect_hash::FRAME.header_len, 0, 0, 12, 20, 12, true};
constexpr HashLayout COMPACT{Kind::CompactHashIndex, compact_hash::FRAME.header_len, 12, 0, 16, 24, 20, true};
constexpr HashLayout CLOSED{Kind::ClosedHashIndex, closed_hash::FRAME.header_len, 0, 0, 12, 20, 20, false};
constexpr HashLayout HASHED_DICT{Kind::HashedDictIndex, hashed_dict::FRAME.header_len, 12, 16, 24, 32, 24, true};

BlobInfo hash_kind(const Window& w, std::string format, const HashLayout& l) {
  // Only the header is read; the image and side table are sized from its fields and never read.
  Header h(w, l.header);
  BlobInfo info = info_of(l.kind, std::move(format), w.len);
  info.keys = h.u64(4);
  if (l.fingerprint_at) info.fingerprint_bits = h.u32(l.fingerprint_at);
  const std::uint64_t dict_len = l.dict_at ? h.u64(l.dict_at) : 0;
  info.mph_bytes = h.u64(l.mph_at);
  info.side_entries = h.u32(l.side_at);
  // The closed-hash index has nothing but its side table after the image,
  // yet the side table must fit all the same.
  const std::uint64_t arena =
      sub(sub(sub(sub(w.len, l.header), dict_len), *info.mph_bytes), mul(l.side_entry, *info.side_entries));
  // Example: a 1000-byte blob with a 40-byte header, no dictionary, a 300-byte image and 10 side
  // entries of 20 bytes leaves 1000 - 40 - 0 - 300 - 200 = 460 arena bytes. A step below zero
  // throws.
  if (l.reports_arena) info.arena_bytes = arena;
  return info;
}

BlobInfo double_array(const Window& w, std::string format) {
  constexpr std::uint64_t HEAD = double_array::FRAME.header_len;
  Header h(w, HEAD);
  BlobInfo info = info_of(Kind::DoubleArrayIndex, std::move(format), w.len);
  info.keys = h.u64(4);
  const std::uint64_t slots = h.u64(20);
  // 2^61 * 8 = 2^64, so this bound keeps the unchecked 8 * slots below from wrapping.
  if (slots >= (std::uint64_t{1} << 61)) truncated();
  info.arena_bytes = 8 * slots;
  const std::uint64_t after_slots = sub(sub(w.len, HEAD), 8 * slots);
  const std::uint64_t after_codes = sub(after_slots, 2 * std::uint64_t{h.u32(28)});
  // The result is discarded. The call throws only when the 8-byte entries counted at 32 do not fit
  // after the slots and the 2-byte entries counted at 28.
  sub(after_codes, 8 * std::uint64_t{h.u32(32)});
  return info;
}

// Bytes of a packed offset array of `count` entries of `width` bits: the
// fields, 8 bytes of padding and, when sampled, one u64 per 2^shift entries.
std::uint64_t packed(std::uint64_t count, std::uint64_t width, bool sampled, unsigned shift) {
  // An empty array takes no bytes, not even the 8 bytes of padding.
  if (count == 0) return 0;
  std::uint64_t bytes = add(ceil_div(mul(count, width), 8), 8);
  if (sampled) {
    // Rounds up to whole samples. Example: count 20 with shift 3 gives 20 >> 3 = 2, plus 1 for the
    // 4 left over, so 3 samples. With width 5, the total is ceil(100 / 8) + 8 + 24 = 45 bytes.
    const std::uint64_t samples = (count >> shift) + ((count & ((std::uint64_t{1} << shift) - 1)) != 0);
    // Keeps 8 * samples from wrapping.
    if (samples >= (std::uint64_t{1} << 61)) truncated();
    bytes = add(bytes, 8 * samples);
  }
  return bytes;
}

BlobInfo dictionary(const Window& w, std::string format) {
  // The fourth magic byte selects the generation. parse builds format from exactly four bytes.
  const char generation = format[3];
  // The retired generations' headers are known here alone.
  const std::uint64_t header_len = generation == '1' ? 48 : generation == '2' ? 56 : dict_index::FRAME.header_len;
  Header h(w, header_len);
  BlobInfo info = info_of(Kind::DictIndex, std::move(format), w.len);
  const std::uint64_t n = h.u64(4);
  const std::uint64_t block = h.u32(12);
  const std::uint64_t heads = h.u64(16);
  const std::uint64_t data = h.u64(24);
  const std::uint64_t tables = h.u32(32);
  info.keys = n;
  info.arena_bytes = add(heads, data);
  // A block size of zero means no blocks rather than a division by zero.
  const std::uint64_t blocks = block == 0 ? 0 : ceil_div(n, block);

  std::uint64_t arrays;
  if (generation == '1') {
    // Generation 1 has a fixed 20 bytes per block and no packed arrays.
    arrays = mul(20, blocks);
  } else {
    const std::uint64_t head_width = h.u8(44);
    const std::uint64_t offset_width = h.u8(45);
    const unsigned shift = h.u8(46);
    const std::uint64_t micro_width = h.u8(47);
    const std::uint64_t micro = h.u16(48);
    // Bounds the sample shift so that 1 << shift in packed stays within 64 bits.
    if (shift > 31) truncated();
    std::uint64_t micros = 0;
    // Micro entries exist only when micro is nonzero and smaller than a block. Each full block
    // holds ceil(block / micro) of them, and the last block holds enough for its remaining keys.
    // Example: n = 10, block = 4, micro = 3 gives 3 blocks; the 2 full ones hold 2 each and the
    // last holds its 2 keys in 1, so 5 in all.
    if (blocks != 0 && micro != 0 && micro < block) {
      const std::uint64_t full = blocks - 1;
      micros = add(mul(full, ceil_div(block, micro)), ceil_div(sub(n, mul(full, block)), micro));
    }
    // Only generation 2 samples its micro array.
    arrays = add(add(packed(blocks, head_width, true, shift), packed(blocks, offset_width, true, shift)),
                 packed(micros, micro_width, generation == '2', shift));
  }
  const bool coded = generation == '3' || generation == '4';
  const std::uint64_t codes = coded ? h.u32(52) : 0;
  const std::uint64_t phrases = coded ? h.u32(58) : 0;
  const std::uint64_t chars = generation == '4' ? h.u32(62) : 0;
  // The result is discarded. rest throws when the header and tables, arena, codes, phrases, arrays
  // and chars together exceed the blob length.
  rest(w.len, header_len + tables, *info.arena_bytes, codes, phrases, arrays, chars);
  return info;
}

BlobInfo overlay_v2(const Window& w, std::string format) {
  constexpr std::uint64_t HEAD = overlay::FRAME_V2.header_len;
  Header h(w, HEAD);
  const std::uint8_t tag = h.u8(4);
  const std::uint64_t base_len = h.u64(5);
  const std::uint64_t additions = h.u64(13);
  const std::uint64_t added_len = h.u64(21);
  const std::uint64_t words = h.u64(29);
  // Whatever follows the base and the additions is the tombstone bitmap.
  const std::uint64_t tail = sub(sub(sub(w.len, HEAD), base_len), added_len);
  // Refuses more additions than a quarter of the added bytes. The 2^62 bound keeps 4 * additions
  // from wrapping.
  if (additions >= (std::uint64_t{1} << 62) || 4 * additions > added_len) throw IndexError::format(MSG_COUNTS);
  if (words >= (std::uint64_t{1} << 61)) truncated();
  // Example: 3 tombstone words need a tail of exactly 24 bytes; a 25-byte tail throws.
  if (tail != 8 * words) throw IndexError::format(MSG_TOMBSTONES);
  const std::uint64_t retired = popcount(w, HEAD + base_len + added_len, words);
  return overlay(w, std::move(format), w.len, tag, HEAD, base_len, additions, retired);
}

// Walks the length-prefixed additions of an old overlay through a read-ahead
// buffer, so that a long list costs a few large reads rather than one read
// per addition.
class Cursor {
 public:
  Cursor(const Window& w, std::uint64_t at) : w_(w), at_(at) {}
  std::uint64_t position() const noexcept { return at_; }
  std::uint32_t u32() {
    // Refills when at_ lies before the buffer, past it, or within 4 bytes of its end. A skip over
    // a long addition simply lands outside the buffer.
    if (at_ < buf_start_ || at_ - buf_start_ > buf_.size() || buf_.size() - (at_ - buf_start_) < 4) refill();
    const std::uint32_t v = load_le32(buf_.data() + (at_ - buf_start_));
    at_ += 4;
    return v;
  }
  // Only advances. The bounds are checked by the next refill.
  void skip(std::uint64_t bytes) { at_ = add(at_, bytes); }

 private:
  static constexpr std::uint64_t CHUNK = 65536;
  void refill() {
    // Fewer than 4 bytes left in the window means the length prefix cannot be read.
    if (at_ > w_.len || w_.len - at_ < 4) truncated();
    buf_start_ = at_;
    // At most 64 KiB, and less near the window's end.
    buf_ = w_.read(at_, std::min(CHUNK, w_.len - at_));
  }
  const Window& w_;
  std::uint64_t at_;
  std::uint64_t buf_start_ = 0;
  std::vector<unsigned char> buf_;
};

BlobInfo overlay_v1(const Window& w, std::string format) {
  constexpr std::uint64_t HEAD = overlay::FRAME_V1.header_len;
  Header h(w, HEAD);
  const std::uint8_t tag = h.u8(4);
  const std::uint64_t base_len = h.u64(5);
  const std::uint64_t additions = h.u64(13);
  // The additions start right after the header and the base, each one a u32 length followed by
  // that many bytes.
  Cursor cursor(w, add(base_len, HEAD));
  for (std::uint64_t i = 0; i < additions; ++i) {
    const std::uint32_t len = cursor.u32();
    cursor.skip(len);
  }
  const std::uint64_t at = cursor.position();
  // Throws if the word count itself lies past the end.
  const std::uint64_t words = w.u64(at);
  if (words >= (std::uint64_t{1} << 61)) truncated();
  // The u64 read above proved that at + 8 <= w.len, so this subtraction cannot wrap.
  if (w.len - at - 8 != 8 * words) throw IndexError::format(MSG_TOMBSTONES);
  const std::uint64_t retired = popcount(w, at + 8, words);
  return overlay(w, std::move(format), w.len, tag, HEAD, base_len, additions, retired);
}

}  // namespace

std::vector<unsigned char> SliceSource::read(std::uint64_t offset, std::uint64_t len) const {
  std::uint64_t end;
  // A wrapped offset + len throws here rather than passing the size check.
  if (__builtin_add_overflow(offset, len, &end) || end > bytes_.size()) truncated();
  return std::vector<unsigned char>(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                                    bytes_.begin() + static_cast<std::ptrdiff_t>(end));
}

FileSource::FileSource(File file) : file_(std::move(file)), size_(file_.size()) {}

std::vector<unsigned char> FileSource::read(std::uint64_t offset, std::uint64_t len) const {
  std::vector<unsigned char> out(len);
  file_.read_exact_at(out, offset);
  return out;
}

// Offsets are relative to the window. Checking against len keeps a nested window inside its slice
// before start shifts the read into the source.
std::vector<unsigned char> Window::read(std::uint64_t offset, std::uint64_t n) const {
  std::uint64_t end;
  if (__builtin_add_overflow(offset, n, &end) || end > len) truncated();
  return source.read(start + offset, n);
}

// Each field goes through read, so every field read is bounds-checked.
std::uint32_t Window::u32(std::uint64_t offset) const { return load_le32(read(offset, 4).data()); }
std::uint64_t Window::u64(std::uint64_t offset) const { return load_le64(read(offset, 8).data()); }

std::uint64_t popcount(const Window& window, std::uint64_t offset, std::uint64_t words) {
  // 8192 words (64 KiB) are read at a time, so a large bitmap is never held in one piece.
  constexpr std::uint64_t CHUNK = 8192;
  std::uint64_t total = 0;
  for (std::uint64_t done = 0; done < words;) {
    const std::uint64_t n = std::min(CHUNK, words - done);
    const std::vector<unsigned char> bytes = window.read(add(offset, mul(8, done)), mul(8, n));
    for (std::uint64_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(std::popcount(load_le64(bytes.data() + 8 * i)));
    done += n;
  }
  return total;
}

std::uint64_t rest(std::uint64_t length, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                   std::uint64_t e, std::uint64_t f) {
  // Subtracts each region in turn and returns what is left; a region that does not fit throws.
  // Example: rest(100, 40, 30, 0, 0, 0, 0) = 30.
  return sub(sub(sub(sub(sub(sub(length, a), b), c), d), e), f);
}

BlobInfo overlay(const Window& window, std::string format, std::uint64_t length, std::uint8_t base_tag,
                 std::uint64_t header_len, std::uint64_t base_len, std::uint64_t additions, std::uint64_t retired) {
  BlobInfo info = info_of(Kind::Overlay, std::move(format), length);
  OverlayInfo details;
  details.additions = additions;
  details.retired = retired;
  details.base_tag = base_tag;
  // The base is parsed only when by_overlay_tag accepts the tag. Otherwise the overlay reports no
  // base and no key count.
  if (kinds::by_overlay_tag(base_tag)) {
    if (add(header_len, base_len) > window.len) truncated();
    const Window region{window.source, window.start + header_len, base_len};
    // nested = true makes a base that is itself an overlay throw MSG_NESTED.
    details.base = std::make_unique<BlobInfo>(parse(region, true));
    if (details.base->keys) {
      std::uint64_t live;
      // Live keys are the base's keys plus the additions, minus the retired ones. Example: 100
      // base keys, 5 additions and 7 retired give 98; more than 105 retired throws.
      if (__builtin_add_overflow(*details.base->keys, additions, &live) || retired > live)
        throw IndexError::format(MSG_COUNTS);
      info.keys = live - retired;
    }
  }
  info.overlay = std::move(details);
  return info;
}

BlobInfo parse(const Window& window, bool nested) {
  std::vector<unsigned char> head;
  try {
    // Fewer than four bytes cannot hold a magic.
    if (window.len < 4) throw IndexError::format(MSG_NO_MAGIC);
    head = window.read(0, 4);
  } catch (const IndexError&) {
    // Whatever kept the magic from being read (an I/O error included), this
    // is not a blob we can name.
    throw IndexError::format(MSG_NO_MAGIC);
  }
  // The four magic bytes also serve as the format string handed to each reader.
  std::string format(reinterpret_cast<const char*>(head.data()), 4);
  const kinds::Entry* kind = kinds::by_magic(format);
  if (!kind) throw IndexError::format(MSG_UNKNOWN);
  // An older generation is refused with the message that names the class
  // to rebuild ("BMP1" too, which no loader names), before its header.
  if (kind->older.refusal && kind->older.has(format)) throw IndexError::format(kind->older.refusal);
  switch (kind->kind) {
    case Kind::Mphf: return mphf_image(window, std::move(format));
    case Kind::StringIndex: return string_index(window, std::move(format));
    case Kind::PerfectHashIndex: return hash_kind(window, std::move(format), PERFECT);
    case Kind::CompactHashIndex: return hash_kind(window, std::move(format), COMPACT);
    case Kind::ClosedHashIndex: return hash_kind(window, std::move(format), CLOSED);
    case Kind::HashedDictIndex: return hash_kind(window, std::move(format), HASHED_DICT);
    case Kind::DoubleArrayIndex: return double_array(window, std::move(format));
    case Kind::DictIndex: return dictionary(window, std::move(format));
    case Kind::Overlay:
      if (nested) throw IndexError::format(MSG_NESTED);
      if (overlay::FRAME_V2.has_magic(format)) return overlay_v2(window, std::move(format));
      return overlay_v1(window, std::move(format));
  }
  // Reached only for a kind value the switch does not list.
  throw IndexError::format(MSG_UNKNOWN);
}

BlobInfo inspect_file(const std::string& path) {
  FileSource source(output::Input(path).take());
  // A top-level parse, so the blob itself may be an overlay.
  return parse(Window::whole(source), false);
}

BlobInfo inspect_bytes(std::span<const unsigned char> bytes) {
  SliceSource source(bytes);
  return parse(Window::whole(source), false);
}

}  // namespace quorvale::inspect
