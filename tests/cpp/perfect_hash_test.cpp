/*
 * Checks the perfect-hash index end to end: in-memory builds over varied key sets, the blob's
 * header layout, round trips through bytes and files, the message and order of each load refusal,
 * lookups on damaged blobs, and the streamed two-pass build to a file. The in-memory build is the
 * reference: blobs from other paths must match its bytes. Helpers make distinct random keys, check
 * that every lookup form agrees, rewrite and reseal headers, and hand out one key list per pass
 * through a source factory. Failure cases check that the target file and its directory are left as
 * they were.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "colliding_keys.hpp"
#include "perfect_hash.hpp"
#include "temp_dir.hpp"

using namespace quorvale;
using perfect_hash::MISSING;

namespace {

using Bytes = std::vector<unsigned char>;

// Returns exactly n distinct keys in draw order, the same for the same seed. Each key is 0 to
// max_len lowercase letters, so the empty key can appear. About one in five is prefixed with the
// two UTF-8 bytes of a non-ASCII letter. The set drops any key already drawn.
std::vector<std::string> random_keys(std::size_t n, std::uint64_t seed, std::size_t max_len = 24) {
  std::mt19937_64 rng(seed);
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string k(rng() % (max_len + 1), '\0');
    for (auto& c : k) c = static_cast<char>('a' + rng() % 26);
    if (rng() % 5 == 0) k = "\xc3\xa9" + k;  // "é"
    if (seen.insert(k).second) out.push_back(k);
  }
  return out;
}

// The views borrow the strings, so keys must outlive the returned vector.
std::vector<std::string_view> views(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

// Builds with the unstoppable context, so no stop probe can cut a test's build short.
PerfectHashIndex make(const std::vector<std::string>& keys, bool tags) { return PerfectHashIndex::build_with(views(keys), tags, BuildContext::unstoppable()); }

// Returns what() of an IndexError thrown by f, or "no error" if f returns. Any other exception
// passes through to the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IndexError& e) {
    return e.what();
  }
  return "no error";
}

// Every lookup form agrees on every member and stranger; ids are a
// permutation of 0..n-1 and lead back to their keys.
void expect_answers(const PerfectHashIndex& idx, const std::vector<std::string>& members,
                    const std::vector<std::string>& strangers) {
  // Members may repeat, as in the duplicates case, so the index length is the count of distinct
  // keys.
  std::set<std::string> distinct(members.begin(), members.end());
  ASSERT_EQ(idx.len(), distinct.size());
  // Marks each id as it is handed out: a second hit on an id fails. With the ids below len and one
  // per distinct key, they form a permutation of 0..len-1.
  std::vector<std::uint8_t> seen(idx.len(), 0);
  for (const std::string& k : distinct) {
    auto id = idx.id_with_side(k);
    ASSERT_TRUE(id.has_value()) << k;
    ASSERT_LT(*id, idx.len());
    EXPECT_FALSE(seen[*id]++) << k;
    EXPECT_EQ(idx.key(*id), std::optional<std::string_view>(k));
    EXPECT_TRUE(idx.contains(k));
    EXPECT_EQ(idx.base_id(k), std::optional<std::uint64_t>(*id));
    EXPECT_EQ(idx.id_unchecked(k), *id);
  }
  for (const std::string& k : strangers) {
    // Skips a stranger that happens to be a member, such as "" in the empty-string case.
    if (distinct.count(k)) continue;
    EXPECT_FALSE(idx.id_with_side(k).has_value()) << k;
    EXPECT_FALSE(idx.contains(k));
    EXPECT_FALSE(idx.base_id(k).has_value());
  }
  // Members and strangers mixed in one batch: ids_of must answer position by position as
  // id_with_side does.
  std::vector<std::string_view> batch;
  for (auto& k : members) batch.push_back(k);
  for (auto& k : strangers) batch.push_back(k);
  auto got = idx.ids_of(batch);
  ASSERT_EQ(got.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(got[i], idx.id_with_side(batch[i])) << batch[i];
  // The first id past the end, and the largest u32, have no key.
  EXPECT_FALSE(idx.key(static_cast<std::uint32_t>(idx.len())).has_value());
  EXPECT_FALSE(idx.key(UINT32_MAX).has_value());
}

Bytes file_bytes(const std::string& path) {
  std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

}  // namespace

// ---- in-memory build and lookups ----

TEST(PerfectHashBuild, KeySetsAnswerEveryLookup) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"single", {"only"}},
      {"empty string", {"", "a", "ab"}},
      {"duplicates", {"b", "a", "b", "c", "a", "a"}},
      {"random", random_keys(5000, 1)},
      {"long keys", random_keys(300, 2, 300)},
  };
  // Random keys hold only letters, so a trailing "!" makes each of these a stranger to every case.
  std::vector<std::string> strangers = {"", "zz", "onl", "onlyy", "abc", "\xc3\xa9t\xc3\xa9"};
  for (auto& k : random_keys(200, 99)) strangers.push_back(k + "!");
  for (const Case& c : cases) {
    for (bool tags : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tags ? " with tags" : ""));
      PerfectHashIndex idx = make(c.keys, tags);
      EXPECT_EQ(idx.has_fingerprints(), tags);
      EXPECT_TRUE(idx.side().empty());
      // The index holds an mphf exactly when it has keys.
      EXPECT_EQ(idx.mphf() == nullptr, c.keys.empty());
      expect_answers(idx, c.keys, strangers);
      if (tags) {
        // With tags on, each id's stored tag byte must equal tag_of of its key's hash pair.
        for (std::uint32_t id = 0; id < idx.len(); ++id)
          EXPECT_EQ(idx.arena().tag_byte(id), perfect_hash::tag_of(hash::hash_pair(*idx.key(id))));
      }
    }
  }
}

TEST(PerfectHashBuild, EmptyIndex) {
  PerfectHashIndex idx = make({}, true);
  EXPECT_TRUE(idx.is_empty());
  EXPECT_EQ(idx.len(), 0u);
  EXPECT_EQ(idx.mphf(), nullptr);
  EXPECT_TRUE(idx.has_fingerprints());  // the empty arena records the option
  EXPECT_FALSE(idx.id_with_side("").has_value());
  // On an empty index, id_unchecked answers 0 for any key.
  EXPECT_EQ(idx.id_unchecked("x"), 0u);
  EXPECT_FALSE(idx.key(0).has_value());
  auto got = idx.ids_of(std::vector<std::string_view>{"a", "", "b"});
  EXPECT_EQ(got, (std::vector<std::optional<std::uint32_t>>(3)));
  EXPECT_FALSE(make({}, false).has_fingerprints());
}

TEST(PerfectHashBuild, TagsDoNotChangeAnswers) {
  auto keys = random_keys(2000, 3);
  PerfectHashIndex a = make(keys, false), b = make(keys, true);
  for (auto& k : keys) EXPECT_EQ(a.id_with_side(k), b.id_with_side(k));
}

// A run of three keys sharing one hash pair and a pair of two sharing another: each keeps one key
// in the hash, so two plus one go to the side table, which takes the last three ids in byte order
// of the keys.
TEST(PerfectHashBuild, CollidingKeysTakeTheTailIdsInByteOrder) {
  auto run = colliding::keys(3, 0);
  auto pair = colliding::keys(2, 1);
  // The construction really collides: both words are equal.
  EXPECT_EQ(hash::hash_pair(run[0]), hash::hash_pair(run[1]));
  EXPECT_EQ(hash::hash_pair(run[0]), hash::hash_pair(run[2]));
  EXPECT_EQ(hash::hash_pair(pair[0]), hash::hash_pair(pair[1]));
  EXPECT_NE(hash::hash_pair(run[0]).first, hash::hash_pair(pair[0]).first);
  auto others = random_keys(500, 4);
  std::vector<std::string> keys = others;
  // Listed out of byte order on purpose.
  keys.push_back(run[2]);
  keys.push_back(pair[1]);
  keys.push_back(run[0]);
  keys.push_back(run[1]);
  keys.push_back(pair[0]);
  for (bool tags : {false, true}) {
    SCOPED_TRACE(tags);
    PerfectHashIndex idx = make(keys, tags);
    const std::uint32_t n = static_cast<std::uint32_t>(idx.len());
    ASSERT_EQ(n, keys.size());
    ASSERT_EQ(idx.side().size(), 3u);
    // Representatives (first in byte order) stay in the hash.
    EXPECT_LT(*idx.id_with_side(run[0]), n - 3);
    EXPECT_LT(*idx.id_with_side(pair[0]), n - 3);
    // The side keys in byte order: run[1] < run[2] and pair[1], compared bytewise.
    std::vector<std::string> side_keys = {run[1], run[2], pair[1]};
    std::sort(side_keys.begin(), side_keys.end());
    // Sorted side keys take ids n-3, n-2 and n-1 in that order.
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(idx.id_with_side(side_keys[i]), n - 3 + i) << i;
    // Side entries are kept strictly ascending by their operator<.
    for (std::size_t i = 1; i < idx.side().size(); ++i) EXPECT_TRUE(idx.side()[i - 1] < idx.side()[i]);
    // Each side entry's hash is the first word of its own key's hash pair.
    for (const auto& e : idx.side()) EXPECT_EQ(e.hash, hash::hash_pair(*idx.key(e.id)).first);
    // A stranger of the same hash is compared with the whole run and missed.
    auto more = colliding::keys(5, 0);
    // more[3] and more[4] are checked as strangers, with a member cut short by one byte and a
    // member with a byte appended.
    expect_answers(idx, keys, {more[3], more[4], run[0].substr(1), pair[0] + "x"});
    EXPECT_FALSE(idx.contains(more[4]));
  }
}

// Four colliding runs of three give eight side entries, two per run. The messy list adds 500
// repeated keys and a whole run again, then shuffles; none of that may change a byte of the blob
// or the side-table size.
TEST(PerfectHashBuild, InputOrderAndRepeatsDoNotChangeTheIndex) {
  std::vector<std::string> keys = random_keys(3000, 12);
  for (unsigned f = 10; f < 14; ++f) {
    auto c = colliding::keys(3, f);
    keys.insert(keys.end(), c.begin(), c.end());
  }
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> messy = keys;
  messy.insert(messy.end(), keys.begin(), keys.begin() + 500);
  auto c = colliding::keys(3, 11);
  messy.insert(messy.end(), c.begin(), c.end());  // a whole colliding run again
  std::shuffle(messy.begin(), messy.end(), std::mt19937_64(5));
  for (bool tags : {false, true}) {
    Bytes want = make(sorted, tags).to_bytes();
    EXPECT_TRUE(make(messy, tags).to_bytes() == want);
    EXPECT_EQ(make(messy, tags).side().size(), 8u);
  }
}

// Maps 4 GiB read-only with MAP_NORESERVE, so the key needs only address space and its bytes read
// as zero. One byte past u32::MAX, it must be refused by length; the test skips if the mapping
// cannot be had.
TEST(PerfectHashBuild, KeyOfFourGibibytesIsRefused) {
  const std::size_t len = std::size_t{1} << 32;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB key";
  std::string_view huge(static_cast<const char*>(p), len);
  std::vector<std::string_view> keys = {"a", huge, "b"};
  EXPECT_EQ(error_of([&] { PerfectHashIndex::build_with(keys, false, BuildContext::unstoppable()); }),
            "format error: perfect-hash: a key is longer than u32::MAX bytes");
  ::munmap(p, len);
}

// ---- the blob ----

TEST(PerfectHashBlob, HeaderBytesByHand) {
  // Fields by hand; the checksum is FNV-1a 64 over bytes 0..31, finalised,
  // low 32 bits, computed here from its definition.
  auto h = perfect_hash::header_bytes(5, 0x1122, 2, 0x0102030405060708ULL);
  // Magic "BMP8", then n = 5 as a little-endian u64, J = 0x1122 as a u64, H = 2 as a u32, and the
  // fourth argument as a u64 at bytes 24..31.
  const unsigned char want[32] = {'B', 'M', 'P', '8', 5, 0, 0, 0, 0, 0, 0, 0, 0x22, 0x11, 0, 0,
                                  0,   0,   0,   0,   2, 0, 0, 0, 8, 7, 6, 5, 4,    3,    2, 1};
  EXPECT_TRUE(std::equal(want, want + 32, h.begin()));
  std::uint64_t f = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 32; ++i) f = (f ^ want[i]) * 0x100000001b3ULL;
  EXPECT_EQ(load_le32(h.data() + 32), static_cast<std::uint32_t>(fin(f)));
  // FNV-1a 64 over the magic alone is checked against a fixed value, pinning the loop's constants
  // apart from header_bytes.
  std::uint64_t g = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 4; ++i) g = (g ^ want[i]) * 0x100000001b3ULL;
  EXPECT_EQ(g, 0xcf1129a71f7968e0ULL);
}

// For each key set and tag option: the blob's size is serialized_len, the saved file holds exactly
// the blob, and every load path reproduces the blob and answers every lookup. The third path is
// load_mmap, whose arena bytes must be mapped. The directory holding only i.bmp shows save leaves
// no other file behind.
TEST(PerfectHashBlob, RoundTripsAgree) {
  TempDir dir;
  auto coll = colliding::keys(3, 2);
  std::vector<std::vector<std::string>> sets = {{}, {""}, random_keys(3000, 5)};
  sets.push_back(random_keys(100, 6));
  sets.back().insert(sets.back().end(), coll.begin(), coll.end());
  for (const auto& keys : sets) {
    for (bool tags : {false, true}) {
      PerfectHashIndex idx = make(keys, tags);
      Bytes blob = idx.to_bytes();
      EXPECT_EQ(blob.size(), idx.serialized_len());
      std::string path = dir / "i.bmp";
      idx.save(path, nothing_to_stop);
      EXPECT_TRUE(file_bytes(path) == blob);
      std::vector<PerfectHashIndex> loaded;
      loaded.push_back(PerfectHashIndex::from_bytes(blob, no_pause));
      loaded.push_back(PerfectHashIndex::load(path, no_pause));
      loaded.push_back(PerfectHashIndex::load_mmap(path, no_pause));
      loaded.push_back(PerfectHashIndex::load_mmap_verified(path, no_pause));
      for (auto& l : loaded) {
        EXPECT_TRUE(l.to_bytes() == blob);
        EXPECT_EQ(l.has_fingerprints(), tags);
        expect_answers(l, keys, {"zz", "nope"});
      }
      EXPECT_TRUE(loaded[2].arena().bytes().is_mapped());
      EXPECT_EQ(dir.names(), std::set<std::string>{"i.bmp"});
    }
  }
  // The empty index: header, then the empty arena.
  PerfectHashIndex e = make({}, false);
  Bytes b = e.to_bytes();
  Bytes arena(e.arena().bytes().data(), e.arena().bytes().data() + e.arena().bytes().size());
  ASSERT_EQ(b.size(), 36 + arena.size());
  EXPECT_EQ(load_le64(b.data() + 4), 0u);
  EXPECT_EQ(load_le64(b.data() + 12), 0u);
  EXPECT_EQ(load_le32(b.data() + 20), 0u);
  EXPECT_TRUE(std::equal(arena.begin(), arena.end(), b.begin() + 36));
}

namespace {

// A blob with its header rewritten (checksum recomputed).
Bytes with_header(Bytes b, std::uint64_t n, std::uint64_t j, std::uint32_t h) {
  // Builds a fresh header from the new n, J and H, keeping the blob's word at bytes 24..31, and
  // copies it over the first bytes of the blob.
  auto head = perfect_hash::header_bytes(n, j, h, load_le64(b.data() + 24));
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

Bytes reseal(Bytes b) {  // payload and header checksums made right again
  perfect_hash::FRAME.seal_blob(b);
  return b;
}

// Loads from an owned copy of the bytes; verify selects payload verification. Returns the error
// text, or "no error".
std::string load_error(const Bytes& b, bool verify = true) {
  return error_of([&] { PerfectHashIndex::from_shared(blob::SharedBytes::from_owned(std::span<const unsigned char>(b), no_pause), verify, no_pause); });
}

}  // namespace

TEST(PerfectHashBlob, RefusalsInCheckOrder) {
  auto coll = colliding::keys(3, 3);
  std::vector<std::string> keys = random_keys(40, 7);
  keys.insert(keys.end(), coll.begin(), coll.end());
  PerfectHashIndex idx = make(keys, true);
  const Bytes good = idx.to_bytes();
  // J, the length field at byte 12, bounds the image region that follows the 36-byte header; H at
  // byte 20 is 2, the side entries of the three colliding keys.
  const std::uint64_t n = idx.len(), J = load_le64(good.data() + 12);
  ASSERT_EQ(load_le32(good.data() + 20), 2u);
  const std::string pre = "format error: ";
  const std::string old =
      pre + "perfect-hash: blob written by quorvale < 4.0, keyed on a hash this version no longer computes; rebuild the "
            "index from its keys";
  auto bytes = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
  Bytes bmp8_35(good.begin(), good.begin() + 35);
  Bytes flipped_key = good;
  // The two 12-byte side entries end the blob, so this byte lies three bytes before them, in the
  // arena.
  flipped_key[good.size() - 24 - 3] ^= 1;  // a key byte near the end of the arena
  Bytes flipped_header = good;
  // Byte 24 lies inside the checksummed header, so the header check refuses it even when the
  // payload is not verified.
  flipped_header[24] ^= 1;
  Bytes side_swapped = good;  // two side entries swapped: loads the same
  // Swaps the last two 12-byte entries; resealing leaves only their order changed.
  std::swap_ranges(side_swapped.end() - 24, side_swapped.end() - 12, side_swapped.end() - 12);
  side_swapped = reseal(side_swapped);
  Bytes side_repeat = good;
  // Each entry ends in a 4-byte id: the last entry's id is set to the one before it, so two
  // entries name one id.
  store_le32(side_repeat.data() + side_repeat.size() - 4, load_le32(side_repeat.data() + side_repeat.size() - 16));
  Bytes side_outside = good;
  // The last entry's id is set to n, one past every valid id.
  store_le32(side_outside.data() + side_outside.size() - 4, static_cast<std::uint32_t>(n));

  struct Case {
    const char* name;
    Bytes blob;
    std::string want;
  };
  // Each case breaks one thing, and the expected text is the first check that fails. Earlier
  // magics name the old hash, other magics and short headers are bad magic, and a count or length
  // field is tried just past its range and one less than it should be.
  std::vector<Case> cases = {
      {"3 bytes", bytes("BMP"), pre + "bad magic or truncated header"},
      {"BMP1", bytes("BMP1"), pre + "bad magic or truncated header"},
      {"BMP2 alone", bytes("BMP2"), old},
      {"BMP7 with a header", [&] { Bytes b = good; b[3] = '7'; return b; }(), old},
      {"BMP9", [&] { Bytes b = good; b[3] = '9'; return b; }(), pre + "bad magic or truncated header"},
      {"35 bytes", bmp8_35, pre + "bad magic or truncated header"},
      {"header byte", flipped_header, pre + "header checksum mismatch"},
      {"key byte", flipped_key, pre + "payload checksum mismatch"},
      {"n = 2^32", reseal(with_header(good, std::uint64_t{1} << 32, J, 2)), pre + "perfect-hash: header claims more than u32::MAX keys"},
      {"H = n = 5", reseal(with_header(good, 5, J, 5)), pre + "side table length out of range"},
      {"H > n", reseal(with_header(good, 1, J, 2)), pre + "side table length out of range"},
      {"12H > L", reseal(with_header(good, 0xffffffffULL, J, 0xfffffff0u)), pre + "side table length out of range"},
      {"J too long", reseal(with_header(good, n, good.size(), 2)), pre + "mph length out of range"},
      {"J overflows", reseal(with_header(good, n, ~std::uint64_t{0} - 10, 2)), pre + "mph length out of range"},
      {"side id repeated", reseal(side_repeat), pre + "perfect-hash: side-table ids are not the tail id range"},
      {"side id outside", reseal(side_outside), pre + "perfect-hash: side-table ids are not the tail id range"},
      {"n one less", reseal(with_header(good, n - 1, J, 2)), pre + "perfect-hash: side-table ids are not the tail id range"},
      {"J one less", reseal(with_header(good, n, J - 1, 2)), ""},  // the arena or the image refuses it
      {"H one less", reseal(with_header(good, n, J, 1)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = load_error(c.blob);
    if (c.want.empty()) {
      // Only the prefix is required here: a later check refuses these, not the header's.
      EXPECT_EQ(got.rfind(pre, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(load_error(flipped_key, false), "no error");  // the mapped load does not verify the payload
  EXPECT_EQ(load_error(flipped_header, false), pre + "header checksum mismatch");
  // A reordered side table loads, and serializing it again restores the original order, byte for
  // byte.
  PerfectHashIndex swapped = PerfectHashIndex::from_bytes(side_swapped, no_pause);
  EXPECT_EQ(swapped.to_bytes(), good);
  // An index of n keys whose arena holds another count, and an image over another count.
  PerfectHashIndex small = make({"a", "b", "c"}, false);
  Bytes s = small.to_bytes();
  // Header n of 2 over an arena built for three keys.
  EXPECT_EQ(load_error(reseal(with_header(s, 2, load_le64(s.data() + 12), 0))), pre + "mph / arena length mismatch");
  PerfectHashIndex four = make({"a", "b", "c", "d"}, false);
  Bytes f = four.to_bytes();
  const std::uint64_t fj = load_le64(f.data() + 12);
  // Splice the image of three keys in front of the arena of four.
  Bytes spliced(f.begin(), f.begin() + 36);
  const std::uint64_t sj = load_le64(s.data() + 12);
  spliced.insert(spliced.end(), s.begin() + 36, s.begin() + 36 + sj);
  spliced.insert(spliced.end(), f.begin() + 36 + fj, f.end());
  // Header, arena and n from the four-key index, with the image and J from the three-key one.
  EXPECT_EQ(load_error(reseal(with_header(spliced, 4, sj, 0))), pre + "mph / header length mismatch");
  // The empty index's image region is not read whatever it holds.
  Bytes e = make({}, false).to_bytes();
  Bytes e2(e.begin(), e.begin() + 36);
  e2.insert(e2.end(), {1, 2, 3});
  e2.insert(e2.end(), e.begin() + 36, e.end());
  // Three junk bytes in the image region, with J = 3 and n = 0: the load accepts them.
  EXPECT_EQ(load_error(reseal(with_header(e2, 0, 3, 0))), "no error");
}

// Nothing a load without payload verification accepts can make a lookup
// read out of bounds (run under the sanitizers).
TEST(PerfectHashBlob, ByteFlipsNeverCrashLookups) {
  auto coll = colliding::keys(3, 4);
  std::vector<std::string> keys = random_keys(30, 8);
  keys.insert(keys.end(), coll.begin(), coll.end());
  std::vector<std::string> probes = keys;
  probes.push_back("");
  probes.push_back("zzz");
  std::vector<std::string_view> batch(probes.begin(), probes.end());
  for (bool tags : {false, true}) {
    const Bytes good = make(keys, tags).to_bytes();
    std::size_t accepted = 0;
    // Each byte is flipped with three masks. Flips in bytes 4..31 are resealed so the header
    // checksum does not refuse them first; the magic bytes are not. A blob that loads without
    // payload verification must then survive every lookup form, keys up to two past the end, and
    // serialization.
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (unsigned char x : {0x01, 0x80, 0xff}) {
        Bytes b = good;
        b[i] ^= x;
        if (i >= 4 && i < 32) b = reseal(b);  // let header fields through the checksum
        try {
          PerfectHashIndex idx =
              PerfectHashIndex::from_shared(blob::SharedBytes::from_owned(std::span<const unsigned char>(b), no_pause), false, no_pause);
          ++accepted;
          for (auto& k : probes) {
            (void)idx.id_with_side(k);
            (void)idx.contains(k);
            (void)idx.id_unchecked(k);
          }
          (void)idx.ids_of(batch);
          // Probes up to len + 1, one and two ids past the last.
          for (std::uint32_t id = 0; id <= idx.len() + 1; ++id) (void)idx.key(id);
          (void)idx.to_bytes();
        } catch (const IndexError&) {
        }
      }
    }
    // At least one flipped blob must load, or the lookups above never ran.
    EXPECT_GT(accepted, 0u);
  }
}

// ---- streamed build ----

namespace {

// Hands out its keys in order, then reports the end. The hook sees the position before each call,
// the final one that returns false included, so a test can act or throw at any point of a pass.
class VecSource : public KeySource {
 public:
  explicit VecSource(std::vector<std::string> keys, std::function<void(std::size_t)> on_next = {})
      : keys_(std::move(keys)), on_next_(std::move(on_next)) {}
  bool next(std::string_view& key) override {
    if (on_next_) on_next_(i_);
    if (i_ == keys_.size()) return false;
    key = keys_[i_++];
    return true;
  }

 private:
  std::vector<std::string> keys_;
  std::function<void(std::size_t)> on_next_;
  std::size_t i_ = 0;
};

// A factory over one key list per pass (the last one repeats).
struct Passes {
  std::vector<std::vector<std::string>> lists;
  int calls = 0;
  std::function<void(int, std::size_t)> on_next = {};
  // Each call to the factory is one pass: calls counts them, and the hook is told the pass's
  // number. Passes past the last list reuse it.
  SourceFactory factory() {
    return [this]() -> std::unique_ptr<KeySource> {
      int pass = calls++;
      const auto& keys = lists[std::min<std::size_t>(pass, lists.size() - 1)];
      std::function<void(std::size_t)> hook;
      if (on_next) hook = [this, pass](std::size_t i) { on_next(pass, i); };
      return std::make_unique<VecSource>(keys, hook);
    };
  }
};

// The production window, and a run with another.
const std::uint64_t WINDOW = StreamLimits{}.window;
// A context that runs on this thread with the given window. In these tests a key set whose total
// bytes exceed the window goes through a spill file.
BuildContext windowed(std::uint64_t window, StopProbe probe = nothing_to_stop) {
  BuildContext run(std::move(probe), on_this_thread);
  run.limits.window = window;
  return run;
}

// Streams the passes into path and returns the build's result, which the tests compare with the
// key count.
std::uint64_t stream(Passes& p, const std::string& path, bool tags, std::uint64_t window, StopProbe probe = nothing_to_stop) {
  return PerfectHashIndex::build_to_file(p.factory(), path, tags, windowed(window, std::move(probe)));
}

std::uint64_t total_bytes(const std::vector<std::string>& keys) {
  std::uint64_t t = 0;
  for (auto& k : keys) t += k.size();
  return t;
}

}  // namespace

TEST(PerfectHashStream, SameBytesAsTheInMemoryBuild) {
  TempDir dir;
  std::string path = dir / "out.bmp";
  std::vector<std::string> keys = random_keys(3000, 9, 40);
  keys.push_back(std::string(70000, 'L'));  // one record past the spill buffer on its own
  auto coll = colliding::keys(4, 5);
  std::vector<std::string> with_coll = keys;
  with_coll.insert(with_coll.end(), coll.begin(), coll.end());
  std::vector<std::string> sorted_coll = with_coll;
  std::sort(sorted_coll.begin(), sorted_coll.end());
  // T is not read further; the per-set total t below is the one compared with each window.
  const std::uint64_t T = total_bytes(keys);
  for (bool tags : {false, true}) {
    for (const auto* set : {&keys, &sorted_coll}) {
      Bytes want = make(*set, tags).to_bytes();
      const std::uint64_t t = total_bytes(*set);
      // Windows t and t - 1 bracket the edge: spill files appear just when t exceeds the window,
      // as checked below.
      for (std::uint64_t window : {WINDOW, t, t - 1, std::uint64_t{4096}, std::uint64_t{999}}) {
        SCOPED_TRACE(std::to_string(window) + (tags ? " tags" : ""));
        Passes p{{*set}};
        bool spill_seen = false;
        // At the first key of the second pass, looks for spill.* files in the build's scratch
        // directories.
        p.on_next = [&](int pass, std::size_t i) {
          if (pass == 1 && i == 0)
            for (const std::string& scratch : dir.scratch_dirs())
              for (auto& e : std::filesystem::directory_iterator(scratch))
                spill_seen |= e.path().filename().string().rfind("spill.", 0) == 0;
        };
        EXPECT_EQ(stream(p, path, tags, window), set->size());
        // Every build here reads the source twice.
        EXPECT_EQ(p.calls, 2);
        EXPECT_EQ(spill_seen, t > window);
        EXPECT_TRUE(file_bytes(path) == want);
        // Only the output file remains: spill and scratch files are gone.
        EXPECT_EQ(dir.names(), std::set<std::string>{"out.bmp"});
      }
    }
  }
  (void)T;
  // In source order the side keys' order is the source's; answers agree.
  std::vector<std::string> shuffled = with_coll;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
  Passes p{{shuffled}};
  EXPECT_EQ(stream(p, path, true, 1000), shuffled.size());
  PerfectHashIndex loaded = PerfectHashIndex::load(path, no_pause);
  expect_answers(loaded, shuffled, {"nope"});
  // Four colliding keys in one run leave three on the side.
  EXPECT_EQ(loaded.side().size(), 3u);
}

// The build runs on the context it is handed: a shrunk window sends the key
// bytes through a spill whatever else the context sets, the steps that read
// no key go to its runner, and the bytes are the in-memory build's.
TEST(PerfectHashStream, HonoursTheCallersContext) {
  TempDir dir;
  const std::string path = dir / "out.bmp";
  const std::vector<std::string> keys = random_keys(20000, 5, 24);
  const Bytes want = make(keys, false).to_bytes();
  int steps = 0;
  const OfflineRunner counting([&](const std::function<void()>& step) {
    ++steps;
    step();
  });
  BuildContext shrunk = windowed(4096);
  // Three contexts from one shrunk window: two threads, the counting runner, and one thread. Each
  // must spill and write the in-memory bytes.
  for (const BuildContext& run : {shrunk.with_threads(2), shrunk.with_runner(counting), shrunk.with_threads(1)}) {
    Passes p{{keys}};
    bool spill_seen = false;
    p.on_next = [&](int pass, std::size_t i) {
      if (pass == 1 && i == keys.size() / 2)
        for (const std::string& scratch : dir.scratch_dirs())
          for (auto& e : std::filesystem::directory_iterator(scratch))
            spill_seen |= e.path().filename().string().rfind("spill.", 0) == 0;
    };
    EXPECT_EQ(PerfectHashIndex::build_to_file(p.factory(), path, false, run), keys.size());
    EXPECT_TRUE(spill_seen);
    EXPECT_TRUE(file_bytes(path) == want);
  }
  // Only the run with the counting runner adds to steps.
  EXPECT_EQ(steps, 3);  // between the passes, the repeats' check, the seal
}

// Past one run of the in-memory build's parallel key copy, with side keys:
// the in-memory build, over borrowed views or owned strings, writes what
// the streamed build (which places keys by their lengths alone) writes.
TEST(PerfectHashStream, LargeSetsSameBytesAsTheInMemoryBuild) {
  TempDir dir;
  const std::string path = dir / "out.bmp";
  std::vector<std::string> keys = random_keys(150000, 31, 30);
  // The empty key is added if missing, with a colliding run, and the set sorted, so side keys
  // follow byte order in every build.
  if (std::find(keys.begin(), keys.end(), "") == keys.end()) keys.push_back("");
  for (auto& k : colliding::keys(3, 4)) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (bool tags : {false, true}) {
    SCOPED_TRACE(tags);
    const std::vector<std::string_view> v = views(keys);
    const Bytes borrowed = PerfectHashIndex::build_borrowed(v, tags, BuildContext::unstoppable()).to_bytes();
    Passes p{{keys}};
    EXPECT_EQ(stream(p, path, tags, WINDOW), keys.size());
    EXPECT_TRUE(file_bytes(path) == borrowed);
    // Owned strings through build_with must also give the borrowed-view bytes.
    EXPECT_TRUE(PerfectHashIndex::build_with(keys, tags, BuildContext::unstoppable()).to_bytes() == borrowed);
  }
}

// Enough keys that the steps between the passes (the sort of the first
// hashes, the slot of every key) spread over workers, at several worker
// counts: the bytes stay those of the in-memory build, and a repeat is still
// seen by the sort.
TEST(PerfectHashStream, WorkersBetweenThePassesChangeNoByte) {
  TempDir dir;
  const std::string path = dir / "out.bmp";
  std::vector<std::string> keys;
  // Keys of the form "key-" followed by a multiple of 7919, so every key is distinct.
  for (std::uint64_t i = 0; i < 600000; ++i) keys.push_back("key-" + std::to_string(i * 7919));
  const Bytes want = make(keys, false).to_bytes();
  for (std::size_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const BuildContext run(nothing_to_stop, on_this_thread, threads);  // nothing interrupts a test
    Passes p{{keys}};
    EXPECT_EQ(PerfectHashIndex::build_to_file(p.factory(), path, false, run), keys.size());
    EXPECT_TRUE(file_bytes(path) == want);
  }
  // One key repeated, wherever its hash falls among the sort's buckets.
  const BuildContext two(nothing_to_stop, on_this_thread, 2);
  // About 24 positions spread over the list, each repeated once, and the trailing true asks the
  // build to stop on a repeated first hash.
  for (std::size_t at = 0; at < keys.size(); at += keys.size() / 24) {
    SCOPED_TRACE(at);
    std::vector<std::string> repeated = keys;
    repeated.push_back(keys[at]);
    Passes r{{repeated}};
    EXPECT_EQ(error_of([&] { PerfectHashIndex::build_to_file(r.factory(), dir / "r.bmp", false, two, true); }),
              "build error: perfect-hash: the source may repeat a key");
  }
}

TEST(PerfectHashStream, EmptySourceSavesTheEmptyIndex) {
  TempDir dir;
  for (bool tags : {false, true}) {
    Passes p{{{}}};
    EXPECT_EQ(stream(p, dir / "e", tags, 16), 0u);
    // An empty source ends after one pass, and the file equals the empty in-memory index for the
    // same tag option.
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(file_bytes(dir / "e"), make({}, tags).to_bytes());
  }
}

// Asked to, the build stops after the first pass when a first hash repeats
// (a repeated key, or distinct keys whose first hashes collide), before the
// file system is touched; otherwise it builds as always.
TEST(PerfectHashStream, FirstHashesDistinctOrStopEarly) {
  const std::vector<std::string> keys = random_keys(300, 12, 20);
  std::vector<std::string> dup = keys, coll_keys = keys;
  dup.push_back(keys[9]);
  const auto coll = colliding::keys(2, 3);
  coll_keys.insert(coll_keys.end(), coll.begin(), coll.end());
  // A repeated key and two distinct keys with colliding first hashes both stop after one pass, and
  // the scratch dir remains empty.
  for (const auto* list : {&dup, &coll_keys}) {
    TempDir dir;
    Passes p{{*list}};
    EXPECT_EQ(error_of([&] {
                PerfectHashIndex::build_to_file(p.factory(), dir / "t", false, windowed(64), true);
              }),
              std::string("build error: ") + perfect_hash::MSG_MAY_REPEAT);
    EXPECT_EQ(p.calls, 1);
    EXPECT_TRUE(dir.names().empty());
  }
  TempDir dir;
  Passes p{{keys}};
  // Without a repeat, the early-stop option changes nothing: the file equals the default build's
  // bytes.
  EXPECT_EQ(PerfectHashIndex::build_to_file(p.factory(), dir / "t", false, windowed(64), true),
            keys.size());
  EXPECT_EQ(read_file(dir / "t"), [&] {
    const std::vector<unsigned char> b = PerfectHashIndex::build(std::span<const std::string>(keys), BuildContext::unstoppable()).to_bytes();
    return std::string(b.begin(), b.end());
  }());
}

TEST(PerfectHashStream, FailuresLeaveTheTargetAlone) {
  std::vector<std::string> keys = random_keys(400, 10, 30);
  std::vector<std::string> fewer(keys.begin(), keys.end() - 1), more = keys, other = keys, swapped = keys;
  more.push_back("one more");
  other[7] = "another key";
  std::swap(swapped[3], swapped[4]);
  std::vector<std::string> same_hash_other_order = keys;
  std::string with_dup_key = keys[5];
  std::vector<std::string> dup = keys;
  dup.push_back(keys[5]);
  auto coll = colliding::keys(3, 6);
  std::vector<std::string> coll_keys = keys;
  coll_keys.insert(coll_keys.end(), {coll[0], coll[1], coll[0], coll[2]});  // a repeat inside a hash run
  // A second pass with fewer, more, other or reordered keys is refused with the replay message; a
  // key repeated in one pass gets the distinct-keys message.
  const std::string replay = "build error: perfect-hash: the source did not replay the same keys in the same order";
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> lists;
    std::string want;
  };
  std::vector<Case> cases = {
      {"fewer", {keys, fewer}, replay},
      {"more", {keys, more}, replay},
      {"another key", {keys, other}, replay},
      {"another order", {keys, swapped}, replay},
      {"repeated key", {dup}, "build error: perfect-hash: build_to_file needs distinct keys and the source repeated one"},
      {"repeat in a run", {coll_keys},
       "build error: perfect-hash: build_to_file needs distinct keys and the source repeated one"},
  };
  // Each case runs at the production window and at 64 bytes, which sends the keys through a spill.
  for (std::uint64_t window : {WINDOW, std::uint64_t{64}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " window " + std::to_string(window));
      TempDir dir;
      // The target starts as "old" and must read "old" afterwards, with no other file beside it.
      write_file(dir / "t", "old");
      Passes p{c.lists};
      EXPECT_EQ(error_of([&] { stream(p, dir / "t", false, window); }), c.want);
      EXPECT_TRUE(read_file(dir / "t") == "old");
      EXPECT_EQ(dir.names(), std::set<std::string>{"t"});
    }
  }
  // The probe: after the first pass and again before the header (the
  // source's failure), and by the hash build's workers, the steps between,
  // before the file is written back (once for a file this short) and last
  // just before the flush and the rename (a stop). A yes at any of them
  // leaves nothing behind.
  {
    TempDir dir;
    Passes clean{{keys}};
    std::atomic<int> asked{0};
    // A probe that never says yes counts how many times one clean run asks, so the cases below can
    // name asks by position from the end of that count.
    stream(clean, dir / "t", false, 64, [&] { return ++asked < 0; });
    const int asks = asked.load();
    ASSERT_GE(asks, 4);
    const std::string raised = "format error: perfect-hash: the source raised before it ended";
    const struct {
      int yes_at;
      std::string want;
      // The want and passes columns give the expected message and how many passes the factory
      // started before the stop.
      int passes;
    } probes[] = {{1, raised, 1},
                  {2, "io error: operation interrupted", 1},
                  {asks - 3, raised, 2},
                  {asks - 2, "io error: operation interrupted", 2},
                  {asks - 1, "io error: operation interrupted", 2},
                  {asks, "io error: operation interrupted", 2}};
    write_file(dir / "t", "old");
    for (const auto& c : probes) {
      Passes p{{keys}};
      asked = 0;
      EXPECT_EQ(error_of([&] { stream(p, dir / "t", false, 64, [&] { return ++asked >= c.yes_at; }); }), c.want);
      EXPECT_EQ(p.calls, c.passes);
      EXPECT_TRUE(read_file(dir / "t") == "old");
      EXPECT_EQ(dir.names(), std::set<std::string>{"t"});
    }
  }
  // A source that throws in the second pass unwinds the same way.
  for (std::uint64_t window : {WINDOW, std::uint64_t{64}}) {
    TempDir dir;
    Passes p{{keys}};
    p.on_next = [](int pass, std::size_t i) {
      if (pass == 1 && i == 200) throw std::runtime_error("source broke");
    };
    EXPECT_THROW(stream(p, dir / "t", false, window), std::runtime_error);
    // The target was never written, and the directory is left empty.
    EXPECT_TRUE(dir.names().empty());
  }
}

TEST(PerfectHashStream, SpillNamesAndCorruptSpill) {
  TempDir dir;
  std::string out = dir / "out";
  // A spill record whose id is out of range is reported, not followed.
  std::vector<std::string> big = {std::string(70000, 'x'), "a", "b"};
  Passes q{{big}};
  q.on_next = [&](int pass, std::size_t i) {
    if (pass != 1 || i != 1) return;
    // The spill file lies in the build's scratch directory, as "spill.N".
    for (auto& e : std::filesystem::directory_iterator(dir.scratch_dir())) {
      if (e.path().filename().string().rfind("spill.", 0) != 0) continue;
      std::string content = read_file(e.path().string());
      ASSERT_GE(content.size(), 4u);
      // Setting the first four bytes to all ones puts the first record's id out of range.
      content[0] = content[1] = content[2] = content[3] = '\xff';
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.write(content.data(), 4);
    }
  };
  const std::string err = error_of([&] { stream(q, out, false, 1000); });
  EXPECT_EQ(err, "io error: perfect-hash: the spill file is corrupt");
  // The failed build leaves no output and no spill file in the directory.
  EXPECT_TRUE(dir.names().empty());
}
