/*
 * Checks a double-array key index three ways: byte for byte against hand-worked blobs, against
 * brute-force lookups, and against edited blobs the loader must refuse. Keys reach
 * DoubleArrayIndex::build_ranked sorted and distinct through build, and bytes_of copies the blob
 * so tests can read header fields by offset. The header holds the magic, key count K, the empty
 * key's id, slot count S, code table length C, supplementary count P, label count L, payload hash,
 * reserved zeros and header checksum. After it come 8-byte slot words, 2-byte code-table labels
 * and 8-byte supplementary entries. Edited blobs pass through seal before load_error, so a
 * checksum does not refuse them ahead of the check under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "double_array.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

using Bytes = std::vector<unsigned char>;

// Picks the byte count by range: 1 below 0x80, 2 below 0x800, 3 below 0x10000, else 4. Surrogates
// are encoded like any other value, so callers skip 0xD800..0xDFFF themselves.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Sorted, distinct, as the Python constructor hands keys over.
DoubleArrayIndex build(std::vector<std::string> keys) {
  // A byte-wise sort and unique give a key its rank as its id: {"b", "a", "b"} becomes {"a", "b"}
  // with ids 0 and 1.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string_view> views(keys.begin(), keys.end());
  return DoubleArrayIndex::build_ranked(views, BuildContext::unstoppable());
}

Bytes bytes_of(const DoubleArrayIndex& idx) {
  auto b = idx.blob().bytes();
  return Bytes(b.begin(), b.end());
}

// Returns the message of an IndexError that f throws, or "no error" when f returns; other
// exceptions pass through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IndexError& e) {
    return e.what();
  }
  return "no error";
}

// Both checksums recomputed, as a crafted blob carries them.
void seal(Bytes& b) { double_array::FRAME.seal_blob(b); }

// The loaded index is dropped; only whether and how loading throws matters.
std::string load_error(const Bytes& b) {
  return error_of([&] { DoubleArrayIndex::from_bytes(b, no_pause); });
}

}  // namespace

// Slot words worked by hand from the word layout (label 0..15, final 16,
// leaf 17, base 18..40, id 41..63) for tiny key sets.
TEST(DoubleArrayBuild, KnownAnswers) {
  // S is the slot count, C the code table length, L the label count, K the key count, empty the
  // empty key's id, len the whole blob length, and labels the expected code-table entry per
  // character.
  struct Case {
    std::vector<std::string> keys;
    std::uint32_t L;
    std::uint64_t S;
    std::uint32_t C;
    std::vector<std::uint64_t> slots;  // from slot 1
    std::size_t len;
    std::uint64_t K, empty;
    std::map<char, std::uint16_t> labels;
  };
  // For {"a", "b"}, len 286 = 64 header bytes + 3 slots × 8 + 99 code entries × 2, where C is 99
  // because 'b' is code point 98. Slot word 0x30001 reads as label 1 with final and leaf set, base
  // 0 and id 0, and 0x20000030002 as label 2 with id 1 from bit 41. In {"ab", "b"} 'b' occurs
  // twice, so it gets label 1.
  const std::vector<Case> cases = {
      {{}, 0, 0, 0, {}, 64, 0, UINT64_MAX, {}},
      {{""}, 0, 0, 0, {}, 64, 1, 0, {}},
      {{"a", "b"}, 2, 3, 99, {0x30001, 0x20000030002}, 286, 2, UINT64_MAX, {{'a', 1}, {'b', 2}}},
      {{"ab", "b"}, 2, 5, 99, {0x20000030001, 0x80002, 0x30001, 0}, 302, 2, UINT64_MAX, {{'a', 2}, {'b', 1}}},
      {{"a", "ab"}, 2, 4, 99, {0x50001, 0, 0x20000030002}, 294, 2, UINT64_MAX, {{'a', 1}, {'b', 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.size() ? c.keys.back() : "none");
    Bytes b = bytes_of(build(c.keys));
    ASSERT_EQ(b.size(), c.len);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "BDA1");
    // K sits at 4, the empty key's id at 12 (UINT64_MAX when "" is not a key), S at 20, C at 28, P
    // at 32 and L at 36.
    EXPECT_EQ(load_le64(&b[4]), c.K);
    EXPECT_EQ(load_le64(&b[12]), c.empty);
    EXPECT_EQ(load_le64(&b[20]), c.S);
    EXPECT_EQ(load_le32(&b[28]), c.C);
    // P is zero because none of these keys has a character past U+FFFF.
    EXPECT_EQ(load_le32(&b[32]), 0u);
    EXPECT_EQ(load_le32(&b[36]), c.L);
    // The payload hash covers every byte after the 64-byte header.
    EXPECT_EQ(load_le64(&b[40]), blob::hash_block(std::span<const unsigned char>(b.data() + 64, b.size() - 64)));
    EXPECT_TRUE(std::all_of(&b[48], &b[60], [](unsigned char x) { return x == 0; }));
    // The header checksum covers the first 60 bytes, the payload hash among them.
    EXPECT_EQ(load_le32(&b[60]), blob::header_checksum(std::span<const unsigned char>(b.data(), 60)));
    if (c.S) {
      EXPECT_EQ(load_le64(&b[64]), 0u) << "slot 0 stays empty";
    }
    for (std::size_t i = 0; i < c.slots.size(); ++i) EXPECT_EQ(load_le64(&b[64 + 8 * (i + 1)]), c.slots[i]) << "slot " << i + 1;
    // The code table follows the S slot words; every code point below C is checked, and unlabelled
    // ones must read 0.
    const std::size_t code_at = 64 + 8 * c.S;
    for (std::uint32_t cp = 0; cp < c.C; ++cp) {
      auto it = c.labels.find(static_cast<char>(cp));
      EXPECT_EQ(load_le16(&b[code_at + 2 * cp]), it == c.labels.end() ? 0 : it->second) << "code point " << cp;
    }
  }
}

TEST(DoubleArrayBuild, SupplementaryOnlyKeysAndDeterminism) {
  // U+1F600 twice, U+10000 and U+1F601 once: labels by count, then code point.
  DoubleArrayIndex idx = build({utf8(U"\U0001F600\U0001F600"), utf8(U"\U00010000"), utf8(U"\U0001F601")});
  Bytes b = bytes_of(idx);
  // No basic-plane character occurs, so the code table is empty and all three labels come from the
  // supplementary list: U+1F600 occurs twice and gets label 1, and the tie between U+10000 and
  // U+1F601 goes to the lower code point, giving labels 2 and 3.
  EXPECT_EQ(load_le32(&b[28]), 0u);
  EXPECT_EQ(load_le32(&b[32]), 3u);
  EXPECT_EQ(load_le32(&b[36]), 3u);
  // The list is ordered by code point, not by label.
  const std::vector<double_array::Supplementary> want = {{0x10000, 2}, {0x1F600, 1}, {0x1F601, 3}};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), idx.supplementary().begin(), idx.supplementary().end()));
  // The supplementary section ends the blob: 3 entries × 8 bytes, each a code point then a label
  // as little-endian 32-bit words.
  const std::size_t at = b.size() - 24;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(load_le32(&b[at + 8 * i]), want[i].code_point);
    EXPECT_EQ(load_le32(&b[at + 8 * i + 4]), want[i].label);
  }
  // Ids follow the byte order of the UTF-8 keys, in which U+10000 sorts first, so the doubled
  // U+1F600 key gets id 1.
  EXPECT_EQ(idx.id(utf8(U"\U0001F600\U0001F600")), 1u);
  EXPECT_EQ(idx.id(utf8(U"\U00010000")), 0u);

  std::mt19937_64 rng(5);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    std::u32string k;
    // Keys of 0 to 8 characters of 1 to 4 bytes each; build drops the repeats.
    for (int j = 0, n = static_cast<int>(rng() % 9); j < n; ++j) k += static_cast<char32_t>(U"abcdeé中\U0001F600"[rng() % 8]);
    keys.push_back(utf8(k));
  }
  // Two separate builds of the same keys must give identical bytes.
  EXPECT_EQ(bytes_of(build(keys)), bytes_of(build(keys)));
}

TEST(DoubleArrayBuild, LabelsByCountThenCodePoint) {
  // A few characters beyond ASCII and more than the small count table takes,
  // in the basic plane and past it, with counts that tie: the labels, read
  // from the code table and the supplementary list, rank the characters by
  // count (most first), ties by code point.
  std::mt19937_64 rng(23);
  for (std::size_t distinct : {40, 5000}) {
    std::map<char32_t, unsigned> count;
    while (count.size() < distinct) {
      // One draw in four comes from U+10000..U+10FFF and the rest from 0x80..0x907F, all above
      // ASCII.
      const char32_t c = rng() % 4 == 0 ? 0x10000 + rng() % 0x1000 : 0x80 + rng() % 0x9000;
      // Surrogates are skipped because utf8 would encode them into sequences that are not valid
      // UTF-8.
      if (c >= 0xd800 && c <= 0xdfff) continue;
      // Counts run 1 to 4, so ties are common; a character drawn again has its count replaced, not
      // added to.
      count[c] = 1 + static_cast<unsigned>(rng() % 4);
    }
    count['a'] = 2;
    std::vector<std::string> keys;
    // Each key repeats one character k times, so that character is counted k times and the keys
    // are distinct.
    for (const auto& [c, k] : count) keys.push_back(utf8(std::u32string(k, c)));
    std::vector<std::pair<unsigned, char32_t>> order;
    for (const auto& [c, k] : count) order.push_back({k, c});
    // Most used first, then lower code point: (3, U+0100) before (3, U+0200) before (2, 'a').
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    DoubleArrayIndex idx = build(keys);
    const Bytes b = bytes_of(idx);
    const std::uint64_t code_at = double_array::HEADER_LEN + 8 * load_le64(&b[20]);
    const std::uint32_t C = load_le32(&b[28]);
    std::map<char32_t, std::uint16_t> label;
    for (const auto& s : idx.supplementary()) label[s.code_point] = s.label;
    // A zero entry marks an unlabelled code point and is skipped.
    for (char32_t c = 0; c < C; ++c)
      if (const std::uint16_t x = load_le16(&b[code_at + 2 * c])) label[c] = x;
    // Equal sizes show that each character got exactly one label.
    ASSERT_EQ(label.size(), order.size()) << distinct;
    // Rank r maps to label r + 1, since label 0 means no label.
    for (std::size_t r = 0; r < order.size(); ++r) ASSERT_EQ(label[order[r].second], r + 1) << distinct;
  }
}

TEST(DoubleArrayBuild, Limits) {
  // 65,535 distinct characters build; one more is refused.
  std::vector<std::string> keys;
  // One single-character key per code point from 1 up, skipping surrogates, until 65,536 keys
  // exist.
  for (char32_t c = 1; keys.size() < 65536; ++c)
    if (c < 0xd800 || c > 0xdfff) keys.push_back(utf8(std::u32string(1, c)));
  EXPECT_EQ(error_of([&] { build(keys); }),
            "format error: double-array: more than 65 535 distinct characters; labels are 16 bits");
  // Dropping the last key leaves 65,535 characters, the most labels can name.
  keys.pop_back();
  DoubleArrayIndex idx = build(keys);
  EXPECT_EQ(idx.len(), 65535u);
  // UTF-8 byte order matches code point order, so after build's sort key i keeps id i.
  EXPECT_EQ(idx.id(keys[40000]), 40000u);

  // The key limit comes before any character is read: these keys are not
  // even UTF-8, which the counting would refuse.
  std::vector<std::string_view> many(double_array::MAX_KEYS + 1, std::string_view("\xff"));
  EXPECT_EQ(error_of([&] { DoubleArrayIndex::build_ranked(many, BuildContext::unstoppable()); }),
            "format error: double-array: more than 8 388 608 keys; ids are 23 bits");
}

TEST(DoubleArrayBuild, AnyOrderAndRepeats) {
  // Keys in any order with repeats: ranks among the distinct keys.
  std::vector<std::string> keys = {"b", "", "ab", "b", "a", "ab", "\xc3\xa9"};
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  // build sorts and drops repeats itself, so its bytes equal build_ranked's on the five distinct
  // keys, ids being ranks among them.
  const DoubleArrayIndex idx = DoubleArrayIndex::build(views, BuildContext::unstoppable());
  EXPECT_EQ(bytes_of(idx), bytes_of(build({"", "a", "ab", "b", "\xc3\xa9"})));
}

TEST(DoubleArrayBuild, DistinctKeysCountedFromTheirHashes) {
  // Past 65,536 keys the hashes are counted in slices: distinct keys, and
  // as many keys with repeats.
  std::vector<std::string> distinct;
  for (int i = 0; i < 70000; ++i) distinct.push_back(std::string("k").append(std::to_string(i)));
  std::vector<std::string> repeated;
  // i % 1000 gives 1,000 distinct keys, each repeated 70 times.
  for (int i = 0; i < 70000; ++i) repeated.push_back(distinct[static_cast<std::size_t>(i) % 1000]);
  // A fixed-seed shuffle keeps repeats apart, so they are not adjacent.
  std::shuffle(repeated.begin(), repeated.end(), std::mt19937(3));
  const std::vector<std::string_view> d(distinct.begin(), distinct.end()), r(repeated.begin(), repeated.end());
  const std::vector<std::string_view> few = {"a", "b", "a", "c"};
  struct Case {
    std::span<const std::string_view> keys;
    std::uint64_t limit;
    bool more;
  };
  // Each case expects true exactly when the distinct count passes the limit: few has 3 distinct
  // keys, so limit 2 gives true and 3 or 4 give false.
  const Case cases[] = {
      {few, 2, true}, {few, 3, false}, {few, 4, false}, {d, 69999, true}, {d, 70000, false},
      {r, 999, true}, {r, 1000, false}, {r, 69999, false},
  };
  // One thread and four threads must agree on every case.
  for (const Case& c : cases)
    for (std::size_t threads : {1, 4})
      EXPECT_EQ(double_array::surely_more_distinct(c.keys, c.limit, BuildContext::unstoppable(threads)), c.more)
          << c.keys.size() << " keys, limit " << c.limit << ", " << threads << " threads";
}

// ---- loading ----

namespace {

// A blob with every section: a slot array, a code table and two
// supplementary entries (keys a, ab, U+1F600 b, U+1F601).
Bytes sample() { return bytes_of(build({"a", "ab", utf8(U"\U0001F600b"), utf8(U"\U0001F601")})); }

struct Layout {
  std::uint64_t S, C, P, L;
  std::size_t code_at, supp_at;
};
Layout layout(const Bytes& b) {
  // The code table starts after the header and S slot words, and the supplementary entries after C
  // two-byte entries.
  Layout l{load_le64(&b[20]), load_le32(&b[28]), load_le32(&b[32]), load_le32(&b[36]), 0, 0};
  l.code_at = 64 + 8 * l.S;
  l.supp_at = l.code_at + 2 * l.C;
  return l;
}

}  // namespace

TEST(DoubleArrayBlob, RefusalsInCheckOrder) {
  const Bytes good = sample();
  const Layout g = layout(good);
  // The cases below edit the second supplementary entry, so two must exist.
  ASSERT_EQ(g.P, 2u);
  ASSERT_EQ(load_error(good), "no error");
  const std::string slot_msg =
      "format error: double-array: a slot names a row past the array or an id past the end, or holds bits no build "
      "sets";
  // The first slot word with the given field bits (a leaf holding key a's child b, say).
  auto find_slot = [&](auto pred) {
    for (std::size_t i = 0; i < g.S; ++i)
      if (pred(load_le64(&good[64 + 8 * i]))) return 64 + 8 * i;
    ADD_FAILURE() << "no such slot";
    return std::size_t{64};
  };
  const std::size_t leaf_at = find_slot([](std::uint64_t w) { return (w & double_array::LEAF) != 0; });
  const std::size_t inner_at = find_slot([](std::uint64_t w) { return w && !(w & double_array::LEAF); });
  const std::size_t empty_at = find_slot([](std::uint64_t w) { return w == 0; });
  // A nonzero word without the final bit, whose id bits an edit can then set.
  const std::size_t plain_at = find_slot([](std::uint64_t w) { return w && !(w & double_array::FINAL); });

  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::string message;
    // When true, both checksums are recomputed after the edit, so only the intended check can
    // refuse the blob.
    bool reseal = true;
  };
  // Each case refuses at a different check, and every field limit sits one past what its bits can
  // name: ids are bits 41..63 and bases bits 18..40, 23 bits each, and the sample has 4 keys, so
  // an id of 4 is past the end.
  const std::vector<Case> cases = {
      {"63 bytes", [](Bytes& b) { b.resize(63); }, "format error: bad magic or truncated header", false},
      {"magic", [](Bytes& b) { b[3] = '2'; }, "format error: bad magic or truncated header"},
      {"key count without a new header checksum", [](Bytes& b) { store_le64(&b[4], 3); },
       "format error: header checksum mismatch", false},
      {"reserved", [](Bytes& b) { b[55] = 1; }, "format error: double-array: reserved header bytes set"},
      {"K past 2^23", [](Bytes& b) { store_le64(&b[4], (1u << 23) + 1); },
       "format error: double-array: more keys than ids can name"},
      {"empty id K", [](Bytes& b) { store_le64(&b[12], 4); },
       "format error: double-array: the empty key's id is past the end"},
      {"S past 2^23", [](Bytes& b) { store_le64(&b[20], (1u << 23) + 1); },
       "format error: double-array: more slots than bases can name"},
      {"C past 65536", [](Bytes& b) { store_le32(&b[28], 65537); },
       "format error: double-array: code table length out of range"},
      {"P past 2^20", [](Bytes& b) { store_le32(&b[32], (1u << 20) + 1); },
       "format error: double-array: code table length out of range"},
      {"L past 65535", [](Bytes& b) { store_le32(&b[36], 65536); }, "format error: double-array: label range out of range"},
      {"S = 0, L = 1", [](Bytes& b) { store_le64(&b[20], 0); store_le32(&b[36], 1); },
       "format error: double-array: label range out of range"},
      {"S = 5, L = 5", [](Bytes& b) { store_le64(&b[20], 5); store_le32(&b[36], 5); },
       "format error: double-array: label range out of range"},
      {"L = 0 with slots", [](Bytes& b) { store_le32(&b[36], 0); }, "format error: double-array: label range out of range"},
      {"one byte longer", [](Bytes& b) { b.push_back(0); },
       "format error: double-array: section lengths do not meet the blob's"},
      {"one byte shorter", [](Bytes& b) { b.pop_back(); },
       "format error: double-array: section lengths do not meet the blob's"},
      {"payload byte", [&](Bytes& b) { b[g.code_at] ^= 1; }, "format error: payload checksum mismatch", false},
      {"code-table label L + 1", [&](Bytes& b) { store_le16(&b[g.code_at + 2 * '`'], static_cast<std::uint16_t>(g.L + 1)); },
       "format error: double-array: a code-table label past the largest"},
      {"repeated supplementary character", [&](Bytes& b) { store_le32(&b[g.supp_at + 8], load_le32(&b[g.supp_at])); },
       "format error: double-array: supplementary characters out of range or order"},
      {"supplementary U+FFFF", [&](Bytes& b) { store_le32(&b[g.supp_at], 0xffff); },
       "format error: double-array: supplementary characters out of range or order"},
      {"supplementary U+110000", [&](Bytes& b) { store_le32(&b[g.supp_at + 8], 0x110000); },
       "format error: double-array: supplementary characters out of range or order"},
      {"supplementary label 0", [&](Bytes& b) { store_le32(&b[g.supp_at + 4], 0); },
       "format error: double-array: a supplementary label out of range"},
      {"supplementary label L + 1", [&](Bytes& b) { store_le32(&b[g.supp_at + 12], static_cast<std::uint32_t>(g.L + 1)); },
       "format error: double-array: a supplementary label out of range"},
      {"label 0 with other bits", [&](Bytes& b) { store_le64(&b[empty_at], double_array::FINAL); }, slot_msg},
      {"id bits without final", [&](Bytes& b) { store_le64(&b[plain_at], load_le64(&b[plain_at]) | (1ull << 41)); },
       slot_msg},
      {"final with id K", [&](Bytes& b) { store_le64(&b[leaf_at], (load_le64(&b[leaf_at]) & 0x1ffffffffffull) | (4ull << 41)); },
       slot_msg},
      {"leaf without final", [&](Bytes& b) { store_le64(&b[leaf_at], load_le64(&b[leaf_at]) & ~(double_array::FINAL | (0x7fffffull << 41))); },
       slot_msg},
      {"leaf with a base", [&](Bytes& b) { store_le64(&b[leaf_at], load_le64(&b[leaf_at]) | (1ull << 18)); }, slot_msg},
      {"non-leaf base S - L", [&](Bytes& b) {
         // The base bits are cleared and set to S - L, one above the edge accepted below.
         std::uint64_t w = load_le64(&b[inner_at]) & ~(0x7fffffull << 18);
         store_le64(&b[inner_at], w | ((g.S - g.L) << 18));
       }, slot_msg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.edit(b);
    // A resealed edit gets fresh header and payload checksums; the 63-byte blob is too short to
    // seal.
    if (c.reseal) {
      if (b.size() >= 64) seal(b);
    } else if (b.size() >= 64 && c.message != "format error: header checksum mismatch") {
      // Only the header is resealed, so a payload edit reaches the payload checksum; the
      // header-checksum case stays unsealed on purpose.
      double_array::FRAME.seal_header(std::span<unsigned char>(b).first(64));
    }
    EXPECT_EQ(load_error(b), c.message);
  }

  // The non-leaf base S - L - 1 is the largest that keeps every child inside.
  Bytes edge = good;
  // With labels up to L, base S - L - 1 puts the largest child at slot S - 1, the last one.
  store_le64(&edge[inner_at], (load_le64(&edge[inner_at]) & ~(0x7fffffull << 18)) | ((g.S - g.L - 1) << 18));
  seal(edge);
  EXPECT_EQ(load_error(edge), "no error");
}

TEST(DoubleArrayBlob, HeaderOnlyBlobs) {
  // Zeros with the magic make K, S, C, P and L all 0: a blob that is only a header.
  Bytes b(64, 0);
  std::memcpy(b.data(), "BDA1", 4);
  // UINT64_MAX at offset 12 says "" is not a key.
  store_le64(&b[12], UINT64_MAX);
  seal(b);
  DoubleArrayIndex empty = DoubleArrayIndex::from_bytes(b, no_pause);
  EXPECT_TRUE(empty.is_empty());
  EXPECT_FALSE(empty.contains(""));
  // Id 0 with no keys names an id past the end.
  store_le64(&b[12], 0);
  seal(b);
  EXPECT_EQ(load_error(b), "format error: double-array: the empty key's id is past the end");
  // K of 1 makes id 0 valid, so "" is the one key even with no slots.
  store_le64(&b[4], 1);
  seal(b);
  EXPECT_EQ(DoubleArrayIndex::from_bytes(b, no_pause).id(""), 0u);
}

TEST(DoubleArrayBlob, FilesAndMaps) {
  TempDir dir;
  DoubleArrayIndex idx = build({"a", "ab", utf8(U"\U0001F600b"), "zz"});
  const std::string path = dir / "idx.bda";
  idx.save(path, nothing_to_stop);
  // The saved file holds exactly the blob's bytes.
  EXPECT_EQ(read_file(path), std::string(idx.blob().bytes().begin(), idx.blob().bytes().end()));
  for (const DoubleArrayIndex& back : {DoubleArrayIndex::load(path, no_pause), DoubleArrayIndex::load_mmap(path, no_pause),
                                       DoubleArrayIndex::from_bytes(idx.blob().bytes(), no_pause)}) {
    EXPECT_EQ(bytes_of(back), bytes_of(idx));
    EXPECT_EQ(back.id("ab"), 1u);
    // In byte order "a", "ab" and "zz" come first, and the U+1F600 key, whose lead byte is above
    // 'z', gets id 3.
    EXPECT_EQ(back.id(utf8(U"\U0001F600b")), 3u);
  }
  EXPECT_TRUE(DoubleArrayIndex::load_mmap(path, no_pause).blob().is_mapped());
  // Saving leaves only the named file in the directory.
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bda"});

  // A well-formed payload change: 'c' now has a label. Only the map loads it.
  std::string damaged = read_file(path);
  const Layout l = layout(bytes_of(idx));
  // Writes the low byte of 'c''s 16-bit entry; the header, and so the payload hash it stores,
  // stays as it was.
  damaged[l.code_at + 2 * 'c'] = 1;
  write_file(path, damaged);
  // A read from the file checks the payload hash and refuses.
  EXPECT_EQ(error_of([&] { DoubleArrayIndex::load(path, no_pause); }), "format error: payload checksum mismatch");
  // Copying the mapped bytes into from_bytes shows the map did carry the changed bytes.
  EXPECT_EQ(error_of([&] { DoubleArrayIndex::from_bytes(bytes_of(DoubleArrayIndex::load_mmap(path, no_pause)), no_pause); }),
            "format error: payload checksum mismatch");
  // The mapped load accepts them, and "ab" still gets id 1.
  EXPECT_EQ(DoubleArrayIndex::load_mmap(path, no_pause).id("ab"), 1u);

  // An empty file has no header to map.
  write_file(path, "");
  EXPECT_EQ(error_of([&] { DoubleArrayIndex::load_mmap(path, no_pause); }), "format error: bad magic or truncated header");
  // rfind with position 0 checks that the message starts with "io error: ".
  EXPECT_EQ(error_of([&] { DoubleArrayIndex::load(dir / "missing", no_pause); }).rfind("io error: ", 0), 0u);
  EXPECT_EQ(error_of([&] { idx.save(dir / "no/such/dir", nothing_to_stop); }).rfind("io error: ", 0), 0u);
}

// ---- lookups ----

namespace {

// Keys over an alphabet of 1- to 4-byte characters, many of them prefixes
// of others, sometimes with the empty key.
std::vector<std::u32string> random_keys(std::mt19937_64& rng, std::size_t n, bool with_empty) {
  // The first six characters are ASCII letters; the rest take 2, 3 and 4 bytes.
  static const std::u32string alphabet = U"abcxyz\u00e9\u00df\u4e2d\u6587\U0001F600\U00010348";
  std::set<std::u32string> keys;
  if (with_empty) keys.insert(U"");
  // With with_empty, "" counts toward n.
  while (keys.size() < n) {
    std::u32string k;
    // One key in three extends an existing key, building chains where one key is a prefix of
    // another.
    if (!keys.empty() && rng() % 3 == 0) {
      auto it = keys.begin();
      std::advance(it, static_cast<long>(rng() % keys.size()));
      k = *it;  // extend an existing key
    }
    // Three draws in four come from the six ASCII letters, the rest from the whole alphabet; each
    // key gains 1 to 4 characters.
    for (int j = 0, m = 1 + static_cast<int>(rng() % 4); j < m; ++j) k += alphabet[rng() % (rng() % 4 ? 6 : alphabet.size())];
    keys.insert(k);
  }
  // The set orders by code point, which is also the UTF-8 byte order the index ranks by.
  return {keys.begin(), keys.end()};
}

std::u32string random_text(std::mt19937_64& rng, std::size_t n) {
  // q and ñ are added, which no key contains, so they break matches.
  static const std::u32string alphabet = U"abcxyz\u00e9\u00df\u4e2d\u6587\U0001F600\U00010348q\u00f1";
  std::u32string t;
  for (std::size_t i = 0; i < n; ++i) t += alphabet[rng() % (rng() % 4 ? 6 : alphabet.size())];
  return t;
}

}  // namespace

TEST(DoubleArrayLookup, AgreesWithBruteForce) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 8; ++round) {
    // 1 to 400 keys, with "" among them in even rounds.
    const auto keys32 = random_keys(rng, 1 + rng() % 400, round % 2 == 0);
    // std::string compares bytes, so each key's position in this map is its expected id.
    std::map<std::string, std::uint32_t> rank;  // byte order
    for (const auto& k : keys32) rank.emplace(utf8(k), 0);
    std::uint32_t r = 0;
    for (auto& [k, id] : rank) id = r++;
    std::vector<std::string> keys;
    for (auto& [k, id] : rank) keys.push_back(k);
    DoubleArrayIndex idx = build(keys);
    ASSERT_EQ(idx.len(), keys.size());
    auto id_of = [&](const std::u32string& s) -> std::optional<std::uint32_t> {
      auto it = rank.find(utf8(s));
      if (it == rank.end()) return std::nullopt;
      return it->second;
    };
    for (auto& [k, id] : rank) EXPECT_EQ(idx.id(k), id);

    for (int q = 0; q < 300; ++q) {
      // One query in ten is 80 to 279 characters long; the rest take 0 to 11, the empty text
      // included.
      const std::u32string t = random_text(rng, q % 10 == 0 ? 80 + rng() % 200 : rng() % 12);
      const std::string text = utf8(t);
      // Exact lookup.
      EXPECT_EQ(idx.id(text), id_of(t));
      EXPECT_EQ(idx.contains(text), id_of(t).has_value());
      // Prefixes.
      std::vector<PrefixMatch> want_prefix;
      // Every character boundary is tried from 0, so "" is reported when it is a key; PrefixMatch
      // lengths are in bytes.
      for (std::size_t i = 0; i <= t.size(); ++i)
        if (auto id = id_of(t.substr(0, i))) want_prefix.push_back({utf8(t.substr(0, i)).size(), *id});
      std::vector<PrefixMatch> got_prefix;
      idx.common_prefix(text, got_prefix);
      EXPECT_EQ(got_prefix, want_prefix) << text;
      auto longest = idx.longest_prefix(text);
      // The longest prefix is the last of the ascending list.
      EXPECT_EQ(longest, want_prefix.empty() ? std::nullopt : std::optional<PrefixMatch>(want_prefix.back()));
      // Occurrences, the empty key never among them.
      std::vector<Occurrence> want_occ;
      // Occurrence offsets count characters, not bytes, and span at least one character; they are
      // listed by start, then end.
      for (std::size_t s = 0; s < t.size(); ++s)
        for (std::size_t e = s + 1; e <= t.size(); ++e)
          if (auto id = id_of(t.substr(s, e - s))) want_occ.push_back({s, e, *id});
      std::vector<Occurrence> got_occ;
      idx.occurrences(text, got_occ, no_pause);
      EXPECT_EQ(got_occ, want_occ) << text;
      // The same after bytes that start no key, enough of them that the
      // text is too long to be walked from every character.
      got_occ.clear();
      // '#' begins no key and each one is one position, so every expected occurrence shifts by
      // 300.
      idx.occurrences(std::string(300, '#') + text, got_occ, no_pause);
      for (Occurrence& o : want_occ) o = {o.start + 300, o.end + 300, o.id};
      EXPECT_EQ(got_occ, want_occ) << text;
    }
  }
}

// A build hands out its own blob without the loader's walk over the slot
// words: every word it writes must pass that walk. Long keys over a wide
// alphabet (chains of one-child nodes, labels past a bitmap word) and short
// ones with the empty key and characters of every width.
TEST(DoubleArrayBuild, ItsBlobPassesEveryLoadCheck) {
  std::mt19937_64 rng(23);
  std::u32string wide;
  // The 94 printable ASCII characters 0x21..0x7E, then three wider ones.
  for (char32_t c = 0x21; c < 0x7f; ++c) wide += c;
  wide += U"\u00e9\u4e2d\U0001F600";
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> keys;
    if (round % 2 == 0) {
      for (const auto& k : random_keys(rng, 1 + rng() % 300, round % 4 == 0)) keys.push_back(utf8(k));
    } else {
      const std::size_t n = 1 + rng() % 400;
      for (std::size_t i = 0; i < n; ++i) {
        std::u32string k = U"/usr/share/";
        // After "/usr/share/", 10 to 69 characters, the first three from only four choices so keys
        // share deeper prefixes.
        for (int j = 0, m = 10 + static_cast<int>(rng() % 60); j < m; ++j) k += wide[rng() % (j < 3 ? 4 : wide.size())];
        keys.push_back(utf8(k));
      }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const Bytes b = bytes_of(build(keys));
    SCOPED_TRACE(round);
    // slots_malformed takes the first slot word, S, L and K, and returns false when every word
    // passes.
    EXPECT_FALSE(double_array::slots_malformed(b.data() + 64, load_le64(&b[20]), load_le32(&b[36]), load_le64(&b[4])));
    DoubleArrayIndex loaded = DoubleArrayIndex::from_bytes(b, no_pause);
    EXPECT_EQ(bytes_of(loaded), b);
    // Keys are sorted and distinct, so key i has id i.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(loaded.id(keys[i]), i);
  }
}

TEST(DoubleArrayLookup, IllFormedTextMatchesNothingAcrossTheBadBytes) {
  // By byte order "ab" gets id 0, "b" 1 and the two-byte key 2.
  DoubleArrayIndex idx = build({"ab", "b", "\xc3\xa9"});
  EXPECT_FALSE(idx.id("a\xff" "b").has_value());
  EXPECT_FALSE(idx.id("\xc3").has_value());
  std::vector<Occurrence> occ;
  idx.occurrences("a\xff" "b\xc3", occ, no_pause);  // every bad byte is one position
  // Positions run a 0, bad byte 1, b 2, lone lead byte 3: only "b" at 2 matches, since the bad
  // byte splits "ab".
  EXPECT_EQ(occ, (std::vector<Occurrence>{{2, 3, 1}}));
  occ.clear();
  // A cut sequence: its lead and its continuation byte are a position each.
  idx.occurrences("\xe4\xb8" "b" "\xc3\xa9", occ, no_pause);
  // Positions 0 and 1 are the cut sequence, 2 is b, and the two-byte character at 3 takes one
  // position.
  EXPECT_EQ(occ, (std::vector<Occurrence>{{2, 3, 1}, {3, 4, 2}}));
  // Both again in a text too long to be walked from every character.
  occ.clear();
  idx.occurrences(std::string(300, '#') + "a\xff" "b\xc3" "\xe4\xb8" "b" "\xc3\xa9", occ, no_pause);
  // From 300: a, bad byte, b at 302, lead byte, two cut bytes, b at 306, and the two-byte
  // character at 307.
  EXPECT_EQ(occ, (std::vector<Occurrence>{{302, 303, 1}, {306, 307, 1}, {307, 308, 2}}));
}

// The pass over a text pauses by its work, the bytes it passes over and the
// characters it walks: deep walks at every character of a short text, and a
// long stretch without a start. A pause that throws ends the pass. Offsets
// counted in pieces across a long stretch of two-byte characters stay right.
TEST(DoubleArrayLookup, OccurrencesPauseByTheirWork) {
  // A run of a's matches neither key, since both end in b, yet a start on it walks up to 200
  // characters before failing.
  DoubleArrayIndex idx = build({std::string(200, 'a') + "b", "ab"});
  std::uint64_t pauses = 0;
  auto count = [&] { ++pauses; };
  std::vector<Occurrence> occ;
  const std::string deep(100'000, 'a');
  idx.occurrences(deep, occ, Pause(count));
  EXPECT_TRUE(occ.empty());
  EXPECT_GE(pauses, deep.size() * 100 / Pacer::EVERY);  // walks of 200 characters (fewer at the end)

  pauses = 0;
  std::string wide;
  // 200,000 two-byte characters make 400,000 bytes that start no key.
  for (int i = 0; i < 200'000; ++i) wide += "\xc3\xa9";
  idx.occurrences(wide + "ab" + wide + "ab", occ, Pause(count));
  // Offsets count characters: the first "ab" follows 200,000 characters, the second 200,002 more.
  EXPECT_EQ(occ, (std::vector<Occurrence>{{200'000, 200'002, 1}, {400'002, 400'004, 1}}));
  EXPECT_GE(pauses, 2 * wide.size() / Pacer::EVERY);

  struct Stop {};
  // The exception from the pause leaves occurrences and reaches EXPECT_THROW.
  auto stop = [] { throw Stop{}; };
  occ.clear();
  EXPECT_THROW(idx.occurrences(deep, occ, Pause(stop)), Stop);
}
