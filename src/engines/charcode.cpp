/*
 * Builds, reads, writes and applies a character code that gives each listed Unicode character a
 * one- or two-byte code: a lead byte naming its group, then, in groups of more than one, its index
 * there. Tally and CharCounts count the characters of sample keys, and choose_for picks which
 * characters get a group of their own and keeps the code only if it saves enough against its own
 * section. A code is either made from an ascending list of code points or read from a section; a
 * read code checks every delta at once but fills its encoding pages and its list of forms on first
 * use, guarded by atomic flags. encode_key, probe_into and prefixes go from UTF-8 to code bytes
 * through the direct table and the pages; spell and least_above go back through the list of forms.
 */
#include "charcode.hpp"

#include <algorithm>
#include <thread>

#include "blob.hpp"
#include "error.hpp"
#include "utf8.hpp"
#include "varint.hpp"

namespace quorvale::charcode {

namespace {

// The big-endian reading of a UTF-8 form (zero padded to four bytes) orders
// characters as their code points do, and also places bytes that are no
// well-formed character where they sort among the forms.
std::uint32_t order_key(std::uint32_t packed_form) noexcept { return __builtin_bswap32(packed_form); }

// The first min(4, avail) bytes at p as an order key.
std::uint32_t order_key_of(const unsigned char* p, std::size_t avail) noexcept {
  // Bytes past avail count as zero, so the bytes C3 A9 with avail 2 give 0xC3A90000, the same key
  // order_key gives their packed form.
  std::uint32_t k = 0;
  for (std::size_t i = 0; i < 4; ++i) k = (k << 8) | (i < avail ? p[i] : 0u);
  return k;
}

}  // namespace

// The value holds a form lowest byte first; it panics unless the bytes decode and every byte past
// the decoded length is zero, so 0xA9C3 (bytes C3 A9 00 00) gives 0xE9.
std::uint32_t unpacked(std::uint32_t value) {
  const unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  const utf8::Char c = utf8::decode(b, 4);
  if (c.len == 0 || (c.len < 4 && (value >> (8 * c.len)) != 0)) panic("packed from a char");
  return c.cp;
}

namespace {

// A character's entry in an encoding page, from its group's lead and size and
// its index within the group.
std::uint16_t page_entry(std::uint32_t lead, std::uint32_t size, std::uint32_t at) noexcept {
  // The high bit marks a two-byte code; the lead keeps only its low seven bits here.
  return static_cast<std::uint16_t>(size == 1 ? ((lead & 0x7F) << 8) | 1 : 0x8000 | ((lead & 0x7F) << 8) | at);
}

std::uint32_t direct_entry(std::uint32_t lead, std::uint32_t size, std::uint32_t at) noexcept {
  // Bits 16 and up hold the code's length, bits 8 to 15 the lead and the low byte the index; a
  // lead of 130 in a group of 3 at index 2 gives 0x28202, and a group of one gives length 1 with a
  // zero low byte.
  return size == 1 ? (1u << 16) | (lead << 8) : (2u << 16) | (lead << 8) | at;
}

}  // namespace

// What a read code keeps to fill its pages and its character list later: the
// section, and for each page where its characters start in code order, the
// offset of the first one's delta and the code point before it.
struct CharCode::Lazy {
  blob::SharedBytes section;
  // Offset within the section of the first character's delta, where spell_list starts.
  std::size_t deltas_at = 0;
  struct Page {
    std::uint32_t first, at, prev;
  };
  std::vector<Page> pages;  // by page number - 1
  // One flag per page: 0 while unfilled, 1 while a thread fills it, kReady once filled.
  std::unique_ptr<std::atomic<std::uint8_t>[]> page_ready;
  std::atomic<std::uint8_t> list_state{0};  // kReady once the list is spelled
};

namespace {

// The code point of a character's UTF-8 form in memory order, as `packed`
// made it.
inline std::uint32_t code_point(std::uint32_t form) noexcept {
  // The length shows in the value because every continuation byte is nonzero; 0xA9C3 gives (0xC3 &
  // 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9.
  if (form < 0x80) return form;
  if (form < 0x10000) return (form & 0x1F) << 6 | (form >> 8 & 0x3F);
  if (form < 0x1000000) return (form & 0x0F) << 12 | (form >> 8 & 0x3F) << 6 | (form >> 16 & 0x3F);
  return (form & 0x07) << 18 | (form >> 8 & 0x3F) << 12 | (form >> 16 & 0x3F) << 6 | (form >> 24 & 0x3F);
}

}  // namespace

namespace {

std::vector<std::uint32_t> code_points(std::span<const std::uint32_t> forms, std::size_t n) {
  std::vector<std::uint32_t> cps(n);
  for (std::size_t i = 0; i < n; ++i) cps[i] = code_point(forms[i]);
  return cps;
}

}  // namespace

// The copy is made anew from the other's code points and groups, so it shares no lazy state with
// it and the ASCII tail is laid out again by set_leads.
CharCode::CharCode(const CharCode& other)
    : CharCode(other.ascii_keeping_, code_points(other.characters(), other.listed()), other.groups_) {}
CharCode& CharCode::operator=(const CharCode& other) {
  // Copies into a temporary and moves it in.
  if (this != &other) *this = CharCode(other);
  return *this;
}
CharCode::CharCode(CharCode&&) noexcept = default;
CharCode& CharCode::operator=(CharCode&&) noexcept = default;
CharCode::~CharCode() = default;

// Each lead's entry in leads_ holds the group's first list index shifted by 9, then its size; with
// groups {0, 3} and base 128, leads_[128] = 0 << 9 | 3. An ASCII-keeping code appends the 128
// ASCII characters after the listed ones, each a one-byte group whose code is its own byte.
void CharCode::set_leads() noexcept {
  const std::uint32_t base = ascii_keeping_ ? 128 : 0;
  for (std::size_t g = 0; g + 1 < groups_.size(); ++g) {
    const std::uint32_t s = groups_[g];
    leads_[(base + g) & 0xFF] = (s << 9) | (groups_[g + 1] - s);
  }
  if (ascii_keeping_) {
    const std::size_t count = listed();
    for (std::uint32_t c = 0; c < 128; ++c) {
      leads_[c] = static_cast<std::uint32_t>((count + c) << 9) | 1;
      chars_[count + c] = c;
    }
    // The direct table must reach 127 even when no listed character falls below 128.
    if (index_.direct.size() < 128) index_.direct.resize(128, 0);
    for (std::uint32_t c = 0; c < 128; ++c) index_.direct[c] = (1u << 16) | (c << 8);
  }
}

// characters must ascend, and groups are prefix sums from 0 to the character count, one more entry
// than there are groups.
CharCode::CharCode(bool ascii_keeping, std::span<const std::uint32_t> characters,
                   std::span<const std::uint16_t> groups)
    : groups_(groups.begin(), groups.end()), ascii_keeping_(ascii_keeping) {
  const std::uint32_t base = ascii_keeping ? 128 : 0;
  index_.lead_base = static_cast<std::uint8_t>(base);
  const std::size_t count = characters.size();
  chars_ = std::make_unique<std::uint32_t[]>(count + (ascii_keeping ? 128 : 0));
  for (std::size_t i = 0; i < count; ++i) chars_[i] = packed(characters[i]);

  // The pages, counted first so that the table is made once.
  std::size_t pages = 0;
  // A character is a page character when it is kDirect or above; since the list ascends, a new
  // page starts wherever c >> 8 changes, and last_block ends as the highest block, which sizes
  // page_table.
  std::uint32_t last_block = UINT32_MAX;
  for (std::uint32_t c : characters) {
    if (c < kDirect || c >> 8 == last_block) continue;
    last_block = c >> 8;
    ++pages;
  }
  if (pages > 0) index_.page_table.assign(std::size_t{last_block} + 1, 0);
  // Value-initialised, so every entry starts at zero, which marks a code point as not listed.
  index_.pages = std::make_unique<std::uint16_t[]>(pages * 256);
  index_.page_count = pages;
  std::size_t made = 0;
  for (std::size_t g = 0; g + 1 < groups_.size(); ++g) {
    const std::uint32_t s = groups_[g];
    const std::uint32_t size = groups_[g + 1] - s;
    const std::uint32_t lead = (base + static_cast<std::uint32_t>(g)) & 0xFF;
    for (std::uint32_t k = 0; k < size; ++k) {
      const std::uint32_t c = characters[s + k];
      const std::uint32_t at = size == 1 ? 0 : k;
      if (c < kDirect) {
        if (index_.direct.size() <= c) index_.direct.resize(c + 1, 0);
        index_.direct[c] = direct_entry(lead, size, at);
        continue;
      }
      const std::uint32_t block = c >> 8;
      // Pages are numbered from 1 in order of first use; 0 in page_table means the block has no
      // page.
      if (index_.page_table[block] == 0) index_.page_table[block] = static_cast<std::uint16_t>(++made);
      index_.pages[(std::size_t{index_.page_table[block]} - 1) * 256 + (c & 0xFF)] = page_entry(lead, size, at);
    }
  }
  set_leads();

  // The same bytes write_to puts out: the tag, the group count byte, one size byte per group, the
  // count as a varint and one varint delta per character.
  section_len_ = 2 + (groups_.size() - 1) + varint::len(count);
  for (std::size_t i = 0; i < count; ++i) section_len_ += varint::len(i == 0 ? characters[0] : characters[i] - characters[i - 1]);
}

std::optional<CharCode> CharCode::read(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return std::nullopt;
  // The bytes are copied into a section of their own, so the code does not depend on the caller's
  // buffer.
  return read(blob::SharedBytes::from_owned(bytes, no_pause));  // a character table: at most a few MB
}

std::optional<CharCode> CharCode::read(const blob::SharedBytes& section) {
  const std::span<const unsigned char> bytes = section.bytes();
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  auto next_varint = [&]() -> std::optional<std::uint64_t> {
    const auto r = varint::get(p, left);
    if (!r) return std::nullopt;
    p += r->size;
    left -= r->size;
    return r->value;
  };
  if (left == 0) return std::nullopt;
  const unsigned char tag = *p++;
  --left;
  // Any other tag, like any check below that fails, makes the read give nullopt rather than a
  // partial code.
  if (tag != kPlainTag && tag != kAsciiTag) return std::nullopt;
  const bool ascii = tag == kAsciiTag;
  const auto count = next_varint();
  // A count of zero, or one past the kind's limit, is refused before any delta is read.
  if (!count || *count == 0 || *count > (ascii ? kMaxAscii : kMaxPlain)) return std::nullopt;
  if (left == 0) return std::nullopt;
  const std::size_t ngroups = *p++;
  --left;
  // ngroups also bounds the size bytes that follow, so left must hold them all.
  if (ngroups == 0 || ngroups > kMaxGroups || left < ngroups) return std::nullopt;
  std::vector<std::uint16_t> groups(1, 0);
  groups.reserve(ngroups + 1);
  std::uint32_t sum = 0;
  for (std::size_t g = 0; g < ngroups; ++g) {
    // Each byte is a group's size less one; the plain kind refuses sizes over 128, while the
    // ASCII-keeping kind allows up to 256.
    const unsigned char size = p[g];
    if (!ascii && size >= 128) return std::nullopt;
    // Size bytes {1, 0} give groups {0, 2, 3}, so the count must then be 3.
    sum += size + 1u;
    groups.push_back(static_cast<std::uint16_t>(sum));
  }
  p += ngroups;
  left -= ngroups;
  if (sum != *count) return std::nullopt;

  // One pass checks every delta and notes the direct entries and where each
  // page of 256 code points starts; the pages and the character list are
  // filled on first use (a 16,000-character list is 16 fresh pages to write).
  const std::uint32_t base = ascii ? 128 : 0;
  const std::size_t n = static_cast<std::size_t>(*count);
  CharCode code;
  code.chars_ = std::make_unique_for_overwrite<std::uint32_t[]>(n + (ascii ? 128 : 0));
  auto lazy = std::make_unique<Lazy>();
  lazy->deltas_at = static_cast<std::size_t>(p - bytes.data());
  // Characters below kDirect come first, as the list ascends: their code
  // points are kept to set their direct entries after the pass, so that the
  // pass itself need not follow the groups.
  std::vector<std::uint32_t> low;
  std::vector<std::uint32_t> blocks;
  const unsigned char* const end = p + left;
  std::uint64_t deltas_len = 0;
  std::uint64_t cp = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* const at = p;
    const auto before = static_cast<std::uint32_t>(cp);
    std::uint64_t v;
    // A byte below 0x80 is a whole varint, so the common small delta skips varint::get.
    if (p < end && *p < 0x80) {
      v = *p++;
      deltas_len += 1;
    } else {
      const auto r = varint::get(p, static_cast<std::size_t>(end - p));
      if (!r) return std::nullopt;
      p += r->size;
      v = r->value;
      deltas_len += varint::len(v);
      // No delta can exceed the highest code point.
      if (v > 0x10FFFF) return std::nullopt;
    }
    // In 64 bits: a u32 sum could wrap into a descending list that passes.
    if (v == 0 && i != 0) return std::nullopt;
    cp += v;
    // Every code point must be a scalar value, and the ASCII-keeping kind lists none below 128
    // because those keep their own bytes.
    if (!utf8::scalar(cp) || (ascii && cp < 128)) return std::nullopt;
    const auto c = static_cast<std::uint32_t>(cp);
    if (c < kDirect) {
      low.push_back(c);
    } else if (blocks.empty() || blocks.back() != c >> 8) {
      blocks.push_back(c >> 8);
      // Marks where the page starts: the list index, the offset of this delta and the code point
      // before it, which is all cold_lookup needs to walk the page's characters.
      lazy->pages.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(at - bytes.data()), before});
    }
  }
  // Bytes left after the last delta make the section invalid.
  if (p != end) return std::nullopt;
  std::vector<std::uint32_t> direct;
  if (!low.empty()) {
    direct.assign(std::size_t{low.back()} + 1, 0);
    std::size_t g = 0;
    // The low characters are the first ones in the list, so i is also their list index; g advances
    // through the prefix sums to the group that holds it.
    for (std::size_t i = 0; i < low.size(); ++i) {
      while (i >= groups[g + 1]) ++g;
      const std::uint32_t s = groups[g], size = groups[g + 1] - s;
      direct[low[i]] = direct_entry((base + static_cast<std::uint32_t>(g)) & 0xFF, size,
                                    size == 1 ? 0 : static_cast<std::uint32_t>(i - s));
    }
  }

  code.ascii_keeping_ = ascii;
  code.groups_ = std::move(groups);
  code.index_.lead_base = static_cast<std::uint8_t>(base);
  code.index_.direct = std::move(direct);
  if (!blocks.empty()) {
    code.index_.page_table.assign(std::size_t{blocks.back()} + 1, 0);
    for (std::size_t k = 0; k < blocks.size(); ++k) code.index_.page_table[blocks[k]] = static_cast<std::uint16_t>(k + 1);
  }
  // Left unwritten: a page is written whole when first filled.
  code.index_.pages = std::make_unique_for_overwrite<std::uint16_t[]>(blocks.size() * 256);
  code.index_.page_count = blocks.size();
  code.set_leads();
  // The size counts each delta at its canonical varint length.
  code.section_len_ = 2 + ngroups + varint::len(*count) + deltas_len;
  // All flags start at zero, so every page is filled on first lookup.
  lazy->page_ready = std::make_unique<std::atomic<std::uint8_t>[]>(blocks.size());
  lazy->section = section;
  code.lazy_ = std::move(lazy);
  return code;
}

// The page flags are passed only for a read code; a built code has every page filled.
IndexView CharCode::view() const noexcept {
  return {index_.direct.data(), index_.direct.size(), index_.page_table.data(), index_.page_table.size(),
          index_.pages.get(), index_.lead_base, lazy_ ? lazy_->page_ready.get() : nullptr, this};
}

// Gives the code of list index j in group g in the direct-entry form that encode_key and
// least_above return.
std::uint32_t CharCode::code_of(std::size_t g, std::size_t j) const noexcept {
  const std::uint32_t s = groups_[g];
  const std::uint32_t size = groups_[g + 1] - s;
  const std::uint32_t lead = (index_.lead_base + static_cast<std::uint32_t>(g)) & 0xFF;
  return direct_entry(lead, size, size == 1 ? 0 : static_cast<std::uint32_t>(j - s));
}

// Fills one page of a read code on demand, or finds c without waiting when another thread holds
// the page.
std::uint32_t cold_lookup(const CharCode& code, std::uint32_t c, std::size_t page) noexcept {
  const CharCode::Lazy& z = *code.lazy_;
  const std::span<const std::uint16_t> groups = code.groups_;
  const std::size_t count = code.listed();
  const unsigned char* const end = z.section.data() + z.section.size();
  // The page's characters, read from their deltas (checked by `read`): calls
  // each(j, code point) in order and stops when it returns false.
  auto walk = [&](auto&& each) {
    const unsigned char* p = z.section.data() + z.pages[page].at;
    std::uint32_t cp = z.pages[page].prev;
    for (std::size_t j = z.pages[page].first; j < count; ++j) {
      const auto r = varint::get(p, static_cast<std::size_t>(end - p));
      if (!r) return;
      p += r->size;
      cp += static_cast<std::uint32_t>(r->value);
      if (!each(j, cp)) return;
    }
  };
  const std::size_t first = z.pages[page].first;
  // The group holding the page's first character: the last prefix sum not above it.
  const std::size_t g0 = static_cast<std::size_t>(std::upper_bound(groups.begin(), groups.end(), first) - groups.begin()) - 1;
  std::uint16_t* const table = code.index_.pages.get() + page * 256;
  const std::uint32_t block = c >> 8;
  std::uint8_t state = 0;
  // Only the thread that moves the flag from 0 to 1 fills the page; if the swap fails, state holds
  // the flag it found.
  if (z.page_ready[page].compare_exchange_strong(state, 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    std::fill(table, table + 256, std::uint16_t{0});
    std::size_t g = g0;
    walk([&](std::size_t j, std::uint32_t cp) {
      // The walk ends at the first character outside this block.
      if (cp >> 8 != block) return false;
      while (j >= groups[g + 1]) ++g;
      const std::uint32_t s = groups[g], size = groups[g + 1] - s;
      table[cp & 0xFF] = page_entry((code.index_.lead_base + static_cast<std::uint32_t>(g)) & 0xFF, size,
                                    size == 1 ? 0 : static_cast<std::uint32_t>(j - s));
      return true;
    });
    // Released so that threads that acquire kReady see the whole table.
    z.page_ready[page].store(kReady, std::memory_order_release);
    state = kReady;
  }
  // Reached both by the filler and by a thread whose swap failed on an already filled page.
  if (state == kReady) return IndexView::entry_code(table[c & 0xFF], code.index_.lead_base);
  // Another thread is filling the page: find c among its characters.
  std::uint32_t found = 0;
  std::size_t g = g0;
  // The characters come in ascending order, so the walk stops at the first one not below c; 0 is
  // returned when c is not listed.
  walk([&](std::size_t j, std::uint32_t cp) {
    if (cp < c) return true;
    if (cp == c) {
      while (j >= groups[g + 1]) ++g;
      found = code.code_of(g, j);
    }
    return false;
  });
  return found;
}

// Writes the packed form of every listed character into chars_ once, from the deltas; a thread
// that finds it under way yields until it is kReady.
void CharCode::spell_list() const noexcept {
  Lazy& z = *lazy_;
  std::uint8_t state = z.list_state.load(std::memory_order_acquire);
  if (state == kReady) return;
  // If state is already 1, the swap is skipped and the thread waits below.
  if (state == 0 && z.list_state.compare_exchange_strong(state, 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    // The deltas were checked by `read`.
    const unsigned char* p = z.section.data() + z.deltas_at;
    const unsigned char* const end = z.section.data() + z.section.size();
    std::uint32_t cp = 0;
    for (std::size_t i = 0, n = listed(); i < n; ++i) {
      const auto r = varint::get(p, static_cast<std::size_t>(end - p));
      if (!r) break;
      p += r->size;
      cp += static_cast<std::uint32_t>(r->value);
      chars_[i] = packed(cp);
    }
    z.list_state.store(kReady, std::memory_order_release);
    return;
  }
  // Another thread is spelling it.
  while (z.list_state.load(std::memory_order_acquire) != kReady) std::this_thread::yield();
}

// Compares by order_key, so the forms' byte order matches the key's; a key between the listed 'a'
// and 'c' yields the code of 'c'. The appended ASCII tail is not searched.
std::uint32_t CharCode::least_above(std::uint32_t key) const noexcept {
  list();
  const std::uint32_t* const begin = chars_.get();
  const std::uint32_t* const end = begin + listed();
  const std::uint32_t* const it =
      std::upper_bound(begin, end, key, [](std::uint32_t k, std::uint32_t form) { return k < order_key(form); });
  // Zero means no listed character lies above, since every code has a nonzero length field.
  if (it == end) return 0;
  const auto j = static_cast<std::size_t>(it - begin);
  const auto g = static_cast<std::size_t>(std::upper_bound(groups_.begin(), groups_.end(), j) - groups_.begin()) - 1;
  return code_of(g, j);
}

void CharCode::write_to(std::vector<unsigned char>& out) const {
  list();
  out.push_back(ascii_keeping_ ? kAsciiTag : kPlainTag);
  const std::size_t count = listed();
  varint::put(out, count);
  out.push_back(static_cast<unsigned char>(groups_.size() - 1));
  // Sizes are written less one, as read expects them.
  for (std::size_t g = 0; g + 1 < groups_.size(); ++g) out.push_back(static_cast<unsigned char>(groups_[g + 1] - groups_[g] - 1));
  std::uint32_t prev = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t cp = unpacked(chars_[i]);
    varint::put(out, cp - prev);
    prev = cp;
  }
}

// Appends the code of key to out; stops at the first character that is not listed or not valid
// UTF-8 and returns false, with out holding only the codes before it.
bool CharCode::encode_key(std::string_view key, std::vector<unsigned char>& out) const {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  const std::size_t at = out.size();
  // Every character takes at least one byte and every code at most two, so 2n bytes leave room for
  // the two-byte write even after one-byte codes.
  out.resize(at + 2 * n);
  unsigned char* w = out.data() + at;
  const IndexView index = view();
  bool ok = true;
  for (std::size_t i = 0; i < n;) {
    const utf8::Char c = p[i] < 0x80 ? utf8::Char{p[i], 1} : utf8::decode(p + i, n - i);
    const std::uint32_t e = c.len ? index.lookup(c.cp) : 0;
    if (e == 0) {
      ok = false;
      break;
    }
    // Two bytes always: after a one-byte code the second is overwritten next.
    w[0] = static_cast<unsigned char>(e >> 8);
    w[1] = static_cast<unsigned char>(e);
    w += e >> 16;
    i += c.len;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return ok;
}

Probe CharCode::probe_into(std::span<const unsigned char> query, unsigned char* buf) const noexcept {
  return probe_with(query, buf, [](std::size_t) noexcept {});
}

// Calls take_pause once at least Pacer::EVERY query bytes have passed since the last pause.
Probe CharCode::probe_into(std::span<const unsigned char> query, unsigned char* buf, const Pause& pause) const {
  std::size_t next = Pacer::EVERY;
  return probe_with(query, buf, [&](std::size_t i) {
    if (i < next) return;
    take_pause(pause);
    next = i + Pacer::EVERY;
  });
}

// buf needs twice the query's length for the same reason as in encode_key. It returns {0, f} when
// the whole query is coded, {1, f} when the f code bytes in buf are an upper bound, and {2, 0}
// when no bound exists.
template <class Between>
Probe CharCode::probe_with(std::span<const unsigned char> query, unsigned char* buf, Between&& between) const {
  const unsigned char* p = query.data();
  const std::size_t n = query.size();
  std::size_t f = 0;
  const IndexView index = view();
  for (std::size_t i = 0; i < n;) {
    between(i);
    const utf8::Char c = p[i] < 0x80 ? utf8::Char{p[i], 1} : utf8::decode(p + i, n - i);
    const std::uint32_t e = c.len ? index.lookup(c.cp) : 0;
    if (e != 0) {
      buf[f] = static_cast<unsigned char>(e >> 8);
      buf[f + 1] = static_cast<unsigned char>(e);
      f += e >> 16;
      i += c.len;
      continue;
    }
    // The query leaves the code here: the least listed character above what it
    // holds here bounds it from above among the keys that share the code so far.
    const std::uint32_t key = c.len ? order_key(packed(c.cp)) : order_key_of(p + i, n - i);
    // For a byte that is not valid UTF-8, the raw bytes that follow give the key, so the bound
    // still follows byte order.
    if (const std::uint32_t code = least_above(key)) {
      buf[f] = static_cast<unsigned char>(code >> 8);
      buf[f + 1] = static_cast<unsigned char>(code);
      return {1, f + (code >> 16)};
    }
    // Every key that shares the code so far continues below the query: the
    // bound is the least string above all of them.
    while (f > 0 && buf[f - 1] == 0xFF) --f;
    if (f == 0) return {2, 0};
    // With code bytes 41 FF, the trailing FF is dropped and 41 becomes 42, giving {1, 1}.
    ++buf[f - 1];
    return {1, f};
  }
  return {0, f};
}

// Records, from (0, 0) on, the key offset and coded length after each encoded character; with 'a'
// a two-byte code and 'b' a one-byte one, "ab" gives (0, 0), (1, 2) and (2, 3). It stops at the
// first character not listed.
void CharCode::prefixes(std::string_view key, std::vector<unsigned char>& out,
                        std::vector<std::pair<std::size_t, std::size_t>>& pairs) const {
  out.clear();
  pairs.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  out.resize(2 * n);
  std::size_t f = 0;
  pairs.emplace_back(0, 0);
  const IndexView index = view();
  for (std::size_t i = 0; i < n;) {
    const utf8::Char c = p[i] < 0x80 ? utf8::Char{p[i], 1} : utf8::decode(p + i, n - i);
    const std::uint32_t e = c.len ? index.lookup(c.cp) : 0;
    if (e == 0) break;
    out[f] = static_cast<unsigned char>(e >> 8);
    out[f + 1] = static_cast<unsigned char>(e);
    f += e >> 16;
    i += c.len;
    pairs.emplace_back(i, f);
  }
  out.resize(f);
}

// Each form is stored as four bytes but advances out only by its UTF-8 length, so out needs three
// spare bytes past the text; a code next_form cannot read gives nullopt.
std::optional<std::size_t> CharCode::spell(const unsigned char* code, std::size_t n, unsigned char* out) const noexcept {
  list();
  std::size_t o = 0;
  for (std::size_t i = 0; i < n;) {
    const std::optional<std::uint32_t> form = next_form(code, n, i);
    if (!form) return std::nullopt;
    store_le32(out + o, *form);
    o += utf8::len_of(static_cast<unsigned char>(*form));
  }
  return o;
}

// Every flagged character becomes a group of one, and each run of unflagged ones is cut into
// groups of at most limit; flags F T F F F with limit 2 give sizes {1, 1, 2, 1}.
std::vector<std::uint32_t> widths(std::span<const bool> flags, std::size_t limit) {
  std::vector<std::uint32_t> sizes;
  std::size_t run = 0;
  auto cut = [&] {
    for (; run > limit; run -= limit) sizes.push_back(static_cast<std::uint32_t>(limit));
    if (run > 0) sizes.push_back(static_cast<std::uint32_t>(run));
    run = 0;
  };
  for (bool flagged : flags) {
    if (!flagged) {
      ++run;
      continue;
    }
    cut();
    sizes.push_back(1);
  }
  cut();
  return sizes;
}

void Tally::add(std::string_view key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  bytes += n;
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      counts_.add(p[i]);
      ++i;
      continue;
    }
    const utf8::Char c = utf8::decode(p + i, n - i);
    // A byte that starts no valid character is skipped alone and not counted, though bytes still
    // counts it.
    if (c.len == 0) {
      ++i;
      continue;
    }
    counts_.add(c.cp);
    i += c.len;
  }
}

void Tally::merge(Tally&& other) {
  counts_.merge(other.counts_);
  bytes += other.bytes;
  // The other tally is left empty so its counts cannot be added twice.
  other = Tally{};
}

// Holds non-ASCII counts in an open-addressed table while there are few characters, and in pages
// of 256 counts, made on demand, after that; a zero count marks an empty slot.
void CharCounts::add_wide(std::uint32_t cp, std::uint64_t k) {
  if (!pages_.empty()) {
    auto& page = pages_[cp >> 8];
    if (!page) page = std::make_unique<Page>(Page{});
    (*page)[cp & 0xFF] += k;
    return;
  }
  if (slots_.empty()) slots_.assign(256, Slot{0, 0});
  const std::size_t mask = slots_.size() - 1;
  // A multiplicative hash with linear probing; the 32-bit product wraps before the shift and mask
  // pick the slot.
  for (std::size_t i = (cp * 0x9E3779B1u) >> 8 & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.count == 0) {
      s = {cp, k};
      // The table stays at most half full; past that it either turns into pages or doubles.
      if (++used_ * 2 <= slots_.size()) return;
      if (used_ > kFewChars) {
        to_pages();
        return;
      }
      // Doubling puts every slot in again, since its position depends on the mask.
      std::vector<Slot> old(std::move(slots_));
      slots_.assign(old.size() * 2, Slot{0, 0});
      const std::size_t wider = slots_.size() - 1;
      for (const Slot& o : old) {
        if (o.count == 0) continue;
        std::size_t j = (o.cp * 0x9E3779B1u) >> 8 & wider;
        while (slots_[j].count != 0) j = (j + 1) & wider;
        slots_[j] = o;
      }
      return;
    }
    if (s.cp == cp) {
      s.count += k;
      return;
    }
  }
}

// Moves the slots into pages; with pages_ no longer empty, add_wide puts each count there.
void CharCounts::to_pages() {
  pages_.resize(kPages);
  std::vector<Slot> old(std::move(slots_));
  slots_.clear();
  used_ = 0;
  for (const Slot& s : old)
    if (s.count != 0) add_wide(s.cp, s.count);
}

// ASCII counts add directly; the others go through add_wide, so this code's own form, slots or
// pages, is kept.
void CharCounts::merge(const CharCounts& other) {
  for (std::uint32_t c = 0; c < 0x80; ++c) ascii_[c] += other.ascii_[c];
  for (const Slot& s : other.slots_)
    if (s.count != 0) add_wide(s.cp, s.count);
  for (std::size_t i = 0; i < other.pages_.size(); ++i) {
    const auto& theirs = other.pages_[i];
    if (!theirs) continue;
    for (std::uint32_t j = 0; j < 256; ++j)
      if ((*theirs)[j] != 0) add_wide(static_cast<std::uint32_t>(i * 256 + j), (*theirs)[j]);
  }
}

// Appends the code points in ascending order with their counts: ASCII first, then pages in order,
// or the slots sorted by code point.
void CharCounts::counted(std::vector<std::uint32_t>& cps, std::vector<std::uint64_t>& counts) const {
  for (std::uint32_t c = 0; c < 0x80; ++c) {
    if (ascii_[c] == 0) continue;
    cps.push_back(c);
    counts.push_back(ascii_[c]);
  }
  if (!pages_.empty()) {
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      if (!pages_[i]) continue;
      for (std::uint32_t j = 0; j < 256; ++j) {
        const std::uint64_t k = (*pages_[i])[j];
        if (k == 0) continue;
        cps.push_back(static_cast<std::uint32_t>(i * 256 + j));
        counts.push_back(k);
      }
    }
    return;
  }
  std::vector<Slot> wide;
  wide.reserve(used_);
  for (const Slot& s : slots_)
    if (s.count != 0) wide.push_back(s);
  std::sort(wide.begin(), wide.end(), [](const Slot& a, const Slot& b) { return a.cp < b.cp; });
  for (const Slot& s : wide) {
    cps.push_back(s.cp);
    counts.push_back(s.count);
  }
}

// Gives a code only when the coded corpus plus the section saves enough; nullopt when nothing was
// counted, too many characters are counted, or the saving is too small.
std::optional<CharCode> Tally::choose_for(std::uint64_t corpus_bytes) const {
  using u128 = unsigned __int128;
  std::vector<std::uint32_t> cps;
  std::vector<std::uint64_t> counts;
  counts_.counted(cps, counts);
  u128 total = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (!utf8::scalar(cps[i])) panic("counted from a char");
    total += counts[i];
  }
  if (cps.empty()) return std::nullopt;

  // The plain kind lists everything; past its limit, ASCII keeps its own bytes.
  const bool ascii = cps.size() > kMaxPlain;
  // The ASCII-keeping kind lists only the characters above 127.
  const std::size_t from = ascii ? static_cast<std::size_t>(std::upper_bound(cps.begin(), cps.end(), 127u) - cps.begin()) : 0;
  const std::size_t len = cps.size() - from;
  if (ascii && len > kMaxAscii) return std::nullopt;
  // The group sizes each kind can write, as read allows them.
  const std::size_t limit = ascii ? 256 : 128;
  const std::span<const std::uint32_t> listed(cps.data() + from, len);
  const std::span<const std::uint64_t> listed_counts(counts.data() + from, len);

  // Flag the most frequent characters first (ties to the lower code point).
  std::vector<std::uint32_t> order(len);
  // Counts that fit 32 bits sort as single words, faster than comparing pairs.
  if (std::all_of(listed_counts.begin(), listed_counts.end(), [](std::uint64_t k) { return k <= UINT32_MAX; })) {
    // Sorted as one word each: the complemented count above the index.
    std::vector<std::uint64_t> keyed(len);
    // A count of 5 at index 3 gives (UINT32_MAX - 5) << 32 | 3, so larger counts sort first and
    // ties go to the lower index.
    for (std::size_t i = 0; i < len; ++i) keyed[i] = (UINT32_MAX - listed_counts[i]) << 32 | i;
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t r = 0; r < len; ++r) order[r] = static_cast<std::uint32_t>(keyed[r]);
  } else {
    for (std::size_t i = 0; i < len; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return listed_counts[a] != listed_counts[b] ? listed_counts[a] > listed_counts[b] : a < b;
    });
  }
  std::vector<std::uint32_t> rank(len);
  // rank is the inverse of order: a character's place by frequency.
  for (std::size_t r = 0; r < len; ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
  // Groups `widths` makes when the first k of that order are flagged.
  auto groups_with = [&](std::size_t k) {
    std::size_t groups = 0, run = 0;
    for (std::size_t i = 0; i < len; ++i) {
      if (rank[i] >= k) {
        ++run;
        continue;
      }
      // A run of 300 unflagged characters with limit 128 gives three groups, plus one for the
      // flagged character that ends it.
      groups += (run + limit - 1) / limit + 1;
      run = 0;
    }
    return groups + (run + limit - 1) / limit;
  };
  // The largest k whose flags still fit in 128 groups: all of them when
  // every character can be a group of its own.
  std::size_t lo = 0, hi = len, k = len;
  // Bisects on k for the largest value whose groups_with still fits kMaxGroups, keeping lo as the
  // largest known to fit.
  while (len > kMaxGroups) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (groups_with(mid) > kMaxGroups) {
      hi = mid - 1;
      if (lo >= hi) {
        k = lo;
        break;
      }
    } else {
      if (mid >= hi) {
        k = mid;
        break;
      }
      lo = mid;
    }
  }
  u128 flagged = 0;
  for (std::size_t r = 0; r < k; ++r) flagged += listed_counts[order[r]];
  // If the flagged characters cover under a tenth of all counted occurrences, none are flagged.
  if (flagged * 10 < total) k = 0;

  const std::unique_ptr<bool[]> flags(new bool[len]);
  for (std::size_t i = 0; i < len; ++i) flags[i] = rank[i] < k;
  const std::vector<std::uint32_t> sizes = widths(std::span<const bool>(flags.get(), len), limit);
  std::vector<std::uint16_t> prefix(1, 0);
  // Turns the group sizes into the prefix sums the constructor takes.
  for (std::uint32_t s : sizes) prefix.push_back(static_cast<std::uint16_t>(prefix.back() + s));
  CharCode code(ascii, listed, prefix);

  // Estimated coded size of the corpus against its raw size and the section.
  u128 coded = 0;
  // Every counted character is in the code, listed or kept as ASCII, so the length field of its
  // lookup gives the bytes it codes to.
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::uint32_t e = code.lookup(cps[i]);
    coded += u128{e >> 16} * counts[i];
  }
  const u128 e = corpus_bytes;
  // The sample's coded size scaled to the corpus; a sample of no bytes is taken as one.
  const u128 g = coded * e / std::max<std::uint64_t>(bytes, 1);
  const u128 h = code.section_len();
  // With a corpus of 1,000,000 bytes, coded size 850,000 and section 2,000, 852,000 × 10 is within
  // 9,000,000 and the 150,000 saved exceeds 40,000, so the code is kept; coded size 880,000 with a
  // 25,000-byte section fails the first test.
  if (e * 9 < (g + h) * 10) return std::nullopt;
  if ((e > g ? e - g : 0) < 20 * h) return std::nullopt;
  return code;
}

}  // namespace quorvale::charcode
