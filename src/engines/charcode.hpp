// The character code: an order-preserving spelling of a key vocabulary's
// characters in one or two bytes each, so that a dictionary built over coded
// keys has the ids, ranges and prefixes of one built over the raw keys.
//
// Characters are listed in code-point order and cut into at most 128 groups;
// group i has lead byte B + i (B = 0 for the plain kind, 128 for the
// ASCII-keeping kind, which lists only characters above 127 and spells ASCII as
// itself). A character alone in its group is the lead byte; otherwise the lead
// and its index in the group. Leads rise with the groups and every lead has one
// code length, so codes compare bytewise, and prefix each other, exactly as the
// UTF-8 forms do.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pause.hpp"

namespace quorvale::blob {
class SharedBytes;
}

namespace quorvale::charcode {

inline constexpr unsigned char kPlainTag = 7;
inline constexpr unsigned char kAsciiTag = 8;
// Listed characters at most: plain kind, ASCII-keeping kind.
inline constexpr std::size_t kMaxPlain = 16'384;
inline constexpr std::size_t kMaxAscii = 32'768;
inline constexpr std::size_t kMaxGroups = 128;
// Direct-table coverage; characters from here on are paged.
inline constexpr std::uint32_t kDirect = 2'048;
// Tally pages: 256 code points each, up to 0x10FFFF.
inline constexpr std::size_t kPages = 4'352;

class CharCode;

// The encoding side of a code.
struct Index {
  // One entry per code point below its length (all listed characters below
  // 2,048, and 0..=127 in the ASCII-keeping kind): (code length << 16) |
  // (lead << 8) | index within the group; 0 for a character not in the code.
  std::vector<std::uint32_t> direct;
  // One u16 per block of 256 code points: 0, or a page number counted from 1.
  std::vector<std::uint16_t> page_table;
  // 256 entries a page: 0x8000 | (lead & 0x7F) << 8 | index for a two-byte
  // code, (lead & 0x7F) << 8 | 1 for a one-byte code, 0 for none.
  std::unique_ptr<std::uint16_t[]> pages;
  std::size_t page_count = 0;
  // OR-ed back onto a paged lead: 0 or 0x80.
  std::uint8_t lead_base = 0;
};

// A code read from a blob fills each page on first use: until then the page
// reads as not ready, and whoever fills it publishes it with this state.
inline constexpr std::uint8_t kReady = 2;

// Out of line: a lookup in a page of a read code that is not filled yet.
std::uint32_t cold_lookup(const CharCode& code, std::uint32_t c, std::size_t page) noexcept;

// The tables as plain pointers, for loops that store code bytes: a store
// through a byte pointer may alias a vector's own fields, which would make
// the compiler reload them for every character.
struct IndexView {
  const std::uint32_t* direct;
  std::size_t direct_len;
  const std::uint16_t* page_table;
  std::size_t page_table_len;
  const std::uint16_t* pages;
  std::uint32_t lead_base;
  const std::atomic<std::uint8_t>* page_ready;  // null when every page is filled
  const CharCode* code;

  static std::uint32_t entry_code(std::uint32_t e, std::uint32_t lead_base) noexcept {
    if (e == 0) return 0;
    const std::uint32_t lead = ((e >> 8) & 0x7F) | lead_base;
    return (e & 0x8000) ? (2u << 16) | (lead << 8) | (e & 0xFF) : (1u << 16) | (lead << 8);
  }

  // The code of code point c as a direct entry (length, lead, index); 0 when
  // c is not in the code.
  std::uint32_t lookup(std::uint32_t c) const noexcept {
    if (c < direct_len) return direct[c];
    const std::uint32_t block = c >> 8;
    if (block >= page_table_len || page_table[block] == 0) return 0;
    const std::size_t page = std::size_t{page_table[block]} - 1;
    if (page_ready != nullptr && page_ready[page].load(std::memory_order_acquire) != kReady)
      return cold_lookup(*code, c, page);
    return entry_code(pages[page * 256 + (c & 0xFF)], lead_base);
  }
};

// What `probe_into` made of a query.
struct Probe {
  // 0: buf holds the query's exact code. 1: the query is no key and buf holds
  // the least coded string above it, which sorts among coded keys where the
  // query sorts among raw keys. 2: the query sorts after every key.
  unsigned kind;
  std::size_t len;
};

class CharCode {
 public:
  // Builds a code from its kind, its listed characters (ascending code points,
  // all above 127 for the ASCII-keeping kind) and the prefix sums of its group
  // sizes (starting with 0, at most 128 groups, each group at most 128
  // characters in the plain kind and 256 in the other). `read` and
  // `Tally::choose_for` only pass codes that meet these.
  CharCode(bool ascii_keeping, std::span<const std::uint32_t> characters, std::span<const std::uint16_t> groups);
  // A copy has every page filled.
  CharCode(const CharCode& other);
  CharCode& operator=(const CharCode& other);
  CharCode(CharCode&&) noexcept;
  CharCode& operator=(CharCode&&) noexcept;
  ~CharCode();

  // Parses a character-code section that fills the bytes exactly; nothing
  // when it is malformed. One pass checks the whole section and lists the
  // characters; each page of the encoding table is filled when a lookup
  // first reaches it, so that opening a dictionary of a large alphabet does
  // not write the tables of characters no query asks for.
  // The character list is spelled on first use too, so a read code keeps the
  // section's bytes: this form shares them, the other copies them.
  static std::optional<CharCode> read(std::span<const unsigned char> bytes);
  static std::optional<CharCode> read(const blob::SharedBytes& section);
  // Appends the section.
  void write_to(std::vector<unsigned char>& out) const;

  // Appends the code of every character of a UTF-8 key to out. False at the
  // first character not in the code (out then holds a partial code, which
  // callers discard) or at bytes that are no well-formed character.
  bool encode_key(std::string_view key, std::vector<unsigned char>& out) const;

  // Spells a query for searching into buf, which must hold two bytes for every
  // character of the query (twice its byte length always suffices). Never
  // fails: a character outside the code, or bytes that are no well-formed
  // character, give kind 1 or 2.
  Probe probe_into(std::span<const unsigned char> query, unsigned char* buf) const noexcept;
  // The same for a query of any length, `pause` taken every Pacer::EVERY of
  // its bytes.
  Probe probe_into(std::span<const unsigned char> query, unsigned char* buf, const Pause& pause) const;

  // Empties both vectors, then writes the key's code into out and, into pairs,
  // (UTF-8 length, code length) at every character boundary, starting with
  // (0, 0); stops quietly at the first character not in the code.
  void prefixes(std::string_view key, std::vector<unsigned char>& out,
                std::vector<std::pair<std::size_t, std::size_t>>& pairs) const;

  // Spells code bytes back to UTF-8 at out, which has room for 4 bytes a code
  // byte; returns the UTF-8 length, or nothing at a lead that names no group,
  // a missing second byte or an index not below its group's size. Each
  // character is read before it is written, so the code may lie at the end of
  // out's own 4 * n bytes.
  std::optional<std::size_t> spell(const unsigned char* code, std::size_t n, unsigned char* out) const noexcept;
  // The character whose code starts at code[i], as its UTF-8 bytes (first
  // byte lowest), with i moved past its code; nothing where `spell` fails.
  // Call `list()` once before a loop of these.
  std::optional<std::uint32_t> next_form(const unsigned char* code, std::size_t n, std::size_t& i) const noexcept {
    const std::uint32_t e = leads_[code[i]];
    const std::uint32_t size = e & 0x1FF;
    std::uint32_t j = e >> 9;
    if (size == 0) return std::nullopt;
    if (size == 1) {
      i += 1;
    } else {
      if (i + 1 >= n || code[i + 1] >= size) return std::nullopt;
      j += code[i + 1];
      i += 2;
    }
    return chars_[j];
  }

  // The code of code point c as (code length << 16) | (lead << 8) | index
  // within the group; 0 when c is not in the code.
  std::uint32_t lookup(std::uint32_t c) const noexcept { return view().lookup(c); }

  bool ascii_keeping() const noexcept { return ascii_keeping_; }
  // Listed characters (the ASCII entries appended by the ASCII-keeping kind not
  // counted).
  std::size_t listed() const noexcept { return groups_.back(); }
  // Prefix sums of the group sizes, starting with 0.
  std::span<const std::uint16_t> groups() const noexcept { return groups_; }
  // Per first code byte: (index of the group's first character << 9) | group
  // size; 0 for a byte no group has.
  const std::array<std::uint32_t, 256>& leads() const noexcept { return leads_; }
  // The characters in code order, each its UTF-8 bytes in memory order (first
  // byte lowest); the ASCII-keeping kind appends 0..=127.
  std::span<const std::uint32_t> characters() const noexcept {
    list();
    return {chars_.get(), listed() + (ascii_keeping_ ? 128 : 0)};
  }
  // Makes sure the character list is spelled (a read code spells it once,
  // when first needed).
  void list() const noexcept {
    if (lazy_) spell_list();
  }
  // Bytes of the section `write_to` appends.
  std::uint64_t section_len() const noexcept { return section_len_; }

 private:
  // probe_into's pass, between(i) called before the character at byte i.
  template <class Between>
  Probe probe_with(std::span<const unsigned char> query, unsigned char* buf, Between&& between) const;
  struct Lazy;
  friend std::uint32_t cold_lookup(const CharCode& code, std::uint32_t c, std::size_t page) noexcept;

  CharCode() = default;
  IndexView view() const noexcept;
  // The code of character j, listed in group g.
  std::uint32_t code_of(std::size_t g, std::size_t j) const noexcept;
  // The least listed character whose UTF-8 form sorts above order key `key`:
  // its code, or 0 when there is none.
  std::uint32_t least_above(std::uint32_t key) const noexcept;
  // Fills the leads and the ASCII entries, once the groups are known.
  void set_leads() noexcept;
  void spell_list() const noexcept;

  std::vector<std::uint16_t> groups_;
  Index index_;
  std::array<std::uint32_t, 256> leads_{};
  std::unique_ptr<std::uint32_t[]> chars_;  // characters()
  std::uint64_t section_len_ = 0;
  bool ascii_keeping_ = false;
  // A read code's pages still to fill; null when every page is filled.
  std::unique_ptr<Lazy> lazy_;
};

// How often each character occurs. ASCII is counted in place; other
// characters in a small open-addressed table while they are few (a small
// count clears and scans no pages), in pages of 256 counts made on first use
// once they are many.
class CharCounts {
 public:
  void add(std::uint32_t cp, std::uint64_t k = 1) {
    if (cp < 0x80)
      ascii_[cp] += k;
    else
      add_wide(cp, k);
  }
  // Adds another's counts.
  void merge(const CharCounts& other);
  // Every character counted, ascending, with its count.
  void counted(std::vector<std::uint32_t>& cps, std::vector<std::uint64_t>& counts) const;

 private:
  using Page = std::array<std::uint64_t, 256>;
  struct Slot {
    std::uint32_t cp;
    std::uint64_t count;  // 0: empty
  };
  // Distinct characters beyond ASCII the table holds before the pages take over.
  static constexpr std::size_t kFewChars = 2048;

  void add_wide(std::uint32_t cp, std::uint64_t k);
  void to_pages();

  std::array<std::uint64_t, 0x80> ascii_{};
  std::vector<Slot> slots_;  // a power of two of them, at most half used
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<Page>> pages_;  // kPages entries, once the table gave way
};

// A character histogram of keys.
class Tally {
 public:
  // UTF-8 bytes of the keys added.
  std::uint64_t bytes = 0;

  // Counts one key's characters and bytes. Bytes that are no well-formed
  // character are skipped one at a time (a key is text by contract).
  void add(std::string_view key);
  // Adds another tally's counts.
  void merge(Tally&& other);
  // The code for the tallied keys, or nothing when no code pays. corpus_bytes
  // is the UTF-8 size of the corpus the tally stands for (its own bytes when it
  // counted every key).
  std::optional<CharCode> choose_for(std::uint64_t corpus_bytes) const;

 private:
  CharCounts counts_;
};

// Group sizes from per-character flags (characters in code-point order): every
// maximal stretch of unflagged characters is cut into groups of limit, the last
// group of the stretch taking the remainder; every flagged character is a group
// of one.
std::vector<std::uint32_t> widths(std::span<const bool> flags, std::size_t limit);

// A character's UTF-8 form in memory order (first byte lowest), and back. A
// value that is no such form is a broken invariant ("packed from a char").
inline std::uint32_t packed(std::uint32_t cp) noexcept {
  if (cp < 0x80) return cp;
  if (cp < 0x800) return (0xC0 | (cp >> 6)) | (0x80 | (cp & 0x3F)) << 8;
  if (cp < 0x10000) return (0xE0 | (cp >> 12)) | (0x80 | ((cp >> 6) & 0x3F)) << 8 | (0x80 | (cp & 0x3F)) << 16;
  return (0xF0 | (cp >> 18)) | (0x80 | ((cp >> 12) & 0x3F)) << 8 | (0x80 | ((cp >> 6) & 0x3F)) << 16 |
         (0x80 | (cp & 0x3F)) << 24;
}
std::uint32_t unpacked(std::uint32_t value);

}  // namespace quorvale::charcode
