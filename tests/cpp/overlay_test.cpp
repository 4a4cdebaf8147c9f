/*
 * Tests an overlay that lays additions and retired ids (tombstones, kept as 64-bit words) over a
 * fixed base index of one of three kinds. The tests cover how ids are handed out and revived,
 * limits that refuse an addition without changing anything, the blob's round trip and its exact
 * byte layout in the current and the older format, and compaction into a fresh base with an
 * old-to-new id remap. They also cover pausing and stop probes during key walks, loads and file
 * writes, and the loader's message for each corrupted field. Most tests build an overlay with the
 * fixture `over`, then compare keys, ids, blobs or the text that `error_of` returns. Typed suites
 * repeat the checks over the kinds that store keys and, where the check holds for it too, the
 * compact-hash kind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "fst_test_util.hpp"
#include "overlay_fixtures.hpp"
#include "temp_dir.hpp"

namespace quorvale::overlay {
// Pushes and finds additions under a hash the test chooses.
struct TestAccess {
  // Lets a test supply the hash itself, so several keys can be made to share one hash and the
  // search among equal hashes can be checked.
  static void push(Overlay& o, std::string_view key, std::uint64_t h) { o.push_hashed(key, h); }
  // Gives the addition's position in push order for the key under that hash, or nothing when
  // either the key or the hash differs.
  static std::optional<std::uint32_t> find(const Overlay& o, std::string_view key, std::uint64_t h) {
    return o.find_hashed(key, h);
  }
};
}  // namespace quorvale::overlay

using namespace overlay_fixtures;
using quorvale::BuildContext;
using quorvale::IndexError;
using quorvale::LimitExceeded;
using quorvale::nothing_to_stop;
using quorvale::no_pause;
using quorvale::on_this_thread;
using quorvale::StopProbe;

namespace {

// Marks an old id that has no new id in a compaction remap; the loader tests also use it as a base
// length that wraps when added to an offset.
constexpr std::uint64_t NONE = ~std::uint64_t{0};

// Turns the overlay's two error types into text, prefixing limit errors with "limit: " so a test
// can tell them from index errors, whose text carries its own "format error: " or "io error: "
// lead. A normal return gives "no error"; any other exception escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IndexError& e) {
    return e.what();
  } catch (const LimitExceeded& e) {
    return std::string("limit: ") + e.what();
  }
  return "no error";
}

// What an overlay answers, key by key and id by id.
template <class O>
void expect_same(const O& a, const O& b) {
  // Checks the id space before the per-id loop so that the loop's bound is the same for both
  // overlays.
  ASSERT_EQ(a.id_space(), b.id_space());
  ASSERT_EQ(a.len(), b.len());
  ASSERT_EQ(a.keys(quorvale::no_pause), b.keys(quorvale::no_pause));
  // The bound is inclusive, so the id one past the end must also answer nothing on both sides;
  // every live key must map back to the same id in b.
  for (std::uint64_t id = 0; id <= a.id_space(); ++id) {
    ASSERT_EQ(a.key(id, no_pause), b.key(id, no_pause)) << id;
    if (auto k = a.key(id, no_pause)) {
      ASSERT_EQ(b.id(*k), id);
    }
  }
}

// The kinds that store keys, and all three.
template <class Kind>
class OverlayKinds : public ::testing::Test {};
using Kinds = ::testing::Types<StringIndex, PerfectHashIndex>;
// Compact-hash bases keep no keys, so tests that read keys back run only over the first two kinds.
TYPED_TEST_SUITE(OverlayKinds, Kinds);
template <class Kind>
class OverlayAllKinds : public ::testing::Test {};
using AllKinds = ::testing::Types<StringIndex, PerfectHashIndex, CompactHashIndex>;
// Checks that need only ids and blobs run over all three kinds.
TYPED_TEST_SUITE(OverlayAllKinds, AllKinds);

TYPED_TEST(OverlayKinds, IdRules) {
  // On an empty base, ids come from the id space in order: "x" gets 0, "y" 1, and adding "x" again
  // returns 0 without growing the space.
  auto e = over<TypeParam>({});
  EXPECT_EQ(e.add("x"), 0u);
  EXPECT_EQ(e.add("y"), 1u);
  EXPECT_EQ(e.add("x"), 0u);
  EXPECT_EQ(e.id_space(), 2u);
  EXPECT_EQ(e.len(), 2u);

  // The base holds ids 0 and 1; adding a base key returns its id and makes no addition record.
  auto o = over<TypeParam>({"b", "d"});
  const std::uint64_t b = *o.id("b");
  EXPECT_EQ(o.add("b"), b);
  EXPECT_EQ(o.id_space(), 2u);
  EXPECT_EQ(o.additions(), 0u);
  const std::uint64_t x = o.add("x");
  EXPECT_EQ(x, 2u);
  // Removing an addition retires its id; a second removal, an unknown key, an already retired id
  // and the id equal to the id space are all refused with false.
  EXPECT_TRUE(o.remove("x"));
  EXPECT_EQ(o.len(), 2u);
  EXPECT_FALSE(o.remove("x"));
  EXPECT_FALSE(o.remove("absent"));
  EXPECT_FALSE(o.retire_id(x));
  EXPECT_FALSE(o.retire_id(o.id_space()));
  EXPECT_EQ(o.add("z"), 3u);  // the id space, never the retired id
  EXPECT_EQ(o.add("x"), x);   // revived
  // Four ids have been handed out (two base, "x", "z"), and all four are live because "x" was
  // revived.
  EXPECT_EQ(o.id_space(), 4u);
  EXPECT_EQ(o.len(), 4u);

  // Retiring a base id hides its key from id, contains and key alike.
  EXPECT_TRUE(o.retire_id(b));
  EXPECT_FALSE(o.id("b"));
  EXPECT_FALSE(o.contains("b"));
  EXPECT_FALSE(o.key(b, no_pause));
  EXPECT_EQ(o.add("b"), b);  // a retired base id is revived, never re-added
  // Still two records, "x" and "z": reviving "b" wrote none.
  EXPECT_EQ(o.additions(), 2u);

  // Retiring ids 0 to 3 needs bits of only the first tombstone word, so the vector holds exactly
  // one word.
  for (std::uint64_t id = 0; id < o.id_space(); ++id) EXPECT_TRUE(o.retire_id(id));
  EXPECT_TRUE(o.keys(quorvale::no_pause).empty());
  EXPECT_EQ(o.len(), 0u);
  EXPECT_TRUE(o.is_empty());
  EXPECT_EQ(o.tombstones().size(), 1u);
}

TYPED_TEST(OverlayKinds, KeysInIdOrderAndFarTombstones) {
  // Prefix keys, an empty key and a multibyte key give key order and id order a chance to differ,
  // so the expected list is built in id order.
  const std::vector<std::string> base{"pear", "apple", "fig", "\xc3\xa9t\xc3\xa9", "", "app", "apples"};
  auto o = over<TypeParam>(base);
  std::vector<std::string> added;
  for (int i = 0; i < 200; ++i) added.push_back(std::string("k").append(std::to_string(i)));
  for (const auto& k : added) o.add(k);
  EXPECT_TRUE(o.retire_id(o.id_space() - 1));  // id 206 in word 3: the vector grows with zero words
  // Id 206 sits in word 206 / 64 = 3, so words 0 to 3 exist; word 1 (ids 64 to 127) has no bit
  // set.
  EXPECT_EQ(o.tombstones().size(), 4u);
  EXPECT_EQ(o.tombstones()[1], 0u);
  EXPECT_TRUE(o.remove("fig"));
  // Expected order: base keys by base id without "fig", then every addition except the last, whose
  // id was retired.
  std::vector<std::string> expect;
  for (std::uint64_t id = 0; id < o.base_len(); ++id)
    if (auto k = o.base().key(id, no_pause); k && *k != "fig") expect.emplace_back(*k);
  for (std::size_t i = 0; i + 1 < added.size(); ++i) expect.push_back(added[i]);
  EXPECT_EQ(o.keys(quorvale::no_pause), expect);
  std::uint64_t last = 0;
  bool first = true;
  // The walk must give ids strictly rising and each key equal to what key(id) answers.
  o.for_each_key([&](std::uint64_t id, std::string_view key) {
    EXPECT_TRUE(first || id > last);
    EXPECT_EQ(o.key(id, no_pause), std::string(key));
    first = false;
    last = id;
  }, quorvale::no_pause);
}

TYPED_TEST(OverlayAllKinds, LimitsRefuseAndLeaveTheOverlayUsable) {
  struct Case {
    overlay::Limits limits;
    std::string key;
    const char* message;
  };
  // Each case sets one limit below what the third call needs while "a" and "bb" still fit, so only
  // that third call is refused.
  const std::vector<Case> cases{
      {{1, 1000, 1000}, "c", overlay::MSG_TOO_MANY},  // a third addition would be number 2
      {{1000, 8, 1000}, "c", overlay::MSG_TOO_MUCH},  // its record would start at offset 10
      {{1000, 1000, 3}, "long", overlay::MSG_TOO_LONG},
  };
  for (const Case& c : cases) {
    auto o = over<TypeParam>({"b"});
    o.set_limits(c.limits);
    o.add("a");
    o.add("bb");
    // Removing "a" makes the blob hold a tombstone too, so the byte comparison shows a refusal
    // changes neither records nor tombstones.
    ASSERT_TRUE(o.remove("a"));
    const auto before = o.to_bytes();
    EXPECT_EQ(error_of([&] { o.add(c.key); }), std::string("limit: ") + c.message);
    EXPECT_EQ(o.to_bytes(), before);
    // Two live keys: base "b" and "bb"; the refused key got no id.
    EXPECT_EQ(o.len(), 2u);
    EXPECT_FALSE(o.id(c.key));
    // "a" was id 1 ("b" is 0, "a" 1, "bb" 2).
    EXPECT_EQ(o.add("a"), 1u);  // revival needs no new addition
    o.set_limits({});
    // With default limits the refused key is accepted and takes the next id, 3.
    EXPECT_EQ(o.add(c.key), 3u);
    EXPECT_EQ(o.id(c.key), 3u);
  }
}

TYPED_TEST(OverlayKinds, BlobRoundTrips) {
  TempDir dir;
  auto o = over<TypeParam>({"b", "d", "f"});
  // Additions "a", "c", the multibyte key and "" take ids 3 to 6, so "n" + i later takes id 7 + i.
  for (const char* k : {"a", "c", "\xe6\x9d\xb1", ""}) o.add(k);
  ASSERT_TRUE(o.remove("d"));
  ASSERT_TRUE(o.remove("c"));
  for (int i = 0; i < 130; ++i) o.add(std::string("n").append(std::to_string(i)));
  // Id 100 is "n93" (7 + 93); retiring then re-adding it sets and clears a bit in word 1, and
  // removing "n120" (id 127) sets one there again.
  ASSERT_TRUE(o.retire_id(100));
  ASSERT_EQ(o.add("n93"), 100u);  // word 1 is zero again
  ASSERT_TRUE(o.remove("n120"));
  const Bytes blob = o.to_bytes();
  // serialized_len must predict the blob's size exactly; the saved file holds the same bytes and
  // no other file is left in the directory.
  ASSERT_EQ(blob.size(), o.serialized_len());
  o.save(dir / "o.ovl", nothing_to_stop);
  EXPECT_EQ(read_file(dir / "o.ovl"), std::string(blob.begin(), blob.end()));
  EXPECT_EQ(dir.names(), std::set<std::string>{"o.ovl"});

  // The blob must load the same with and without the untrusted flag.
  for (bool untrusted : {false, true}) {
    auto back = load<TypeParam>(blob, untrusted);
    expect_same(o, back);
    EXPECT_EQ(back.to_bytes(), blob);  // trailing and inner zero words included
    EXPECT_EQ(back.tombstones().size(), o.tombstones().size());
  }
  // An older writer's blob of the same state: same content, saved again as "OVL2".
  auto old = load<TypeParam>(as_v1(blob), false);
  expect_same(o, old);
  EXPECT_EQ(old.to_bytes(), blob);
}

TYPED_TEST(OverlayAllKinds, LayoutFromTheDefinition) {
  // Base "b", "d"; additions "xy" and a two-byte key; removing "b" sets one tombstone bit.
  auto o = over<TypeParam>({"b", "d"});
  o.add("xy");
  o.add("\xc3\xa9");
  o.remove("b");
  const Bytes base = index<TypeParam>(o).to_bytes();
  Bytes body = base;
  // Each addition record is a 4-byte little-endian length followed by the key's bytes, so the two
  // records take 12 bytes.
  for (const Bytes& rec : {Bytes{2, 0, 0, 0, 'x', 'y'}, Bytes{2, 0, 0, 0, 0xc3, 0xa9}})
    body.insert(body.end(), rec.begin(), rec.end());
  const std::uint64_t b = *o.base().id("b");
  Bytes word(8, 0);
  // A base id is 0 or 1 here, so its bit lies in the first byte of the first tombstone word.
  word[0] = static_cast<unsigned char>(1u << b);
  body.insert(body.end(), word.begin(), word.end());

  // The header is 49 bytes: magic, kind tag at 4, then 8-byte fields at 5 (base length), 13
  // (addition count), 21 (additions region length) and 29 (tombstone word count); reseal fills in
  // the checksums.
  Bytes expect{'O', 'V', 'L', '2', overlay::TAG_OF<TypeParam>};
  expect.resize(49);
  put64(expect, 5, base.size());
  put64(expect, 13, 2);
  put64(expect, 21, 12);
  put64(expect, 29, 1);
  expect.insert(expect.end(), body.begin(), body.end());
  reseal(expect);
  EXPECT_EQ(o.to_bytes(), expect);
}

TYPED_TEST(OverlayKinds, Compaction) {
  TempDir dir;
  // No edits: the same keys (and, over a string index, the same ids).
  auto same = over<TypeParam>({"q", "r", "s"});
  // With no edits, compaction keeps the keys; only a string index is also bound to keep the same
  // ids.
  auto c = same.compact(BuildContext::unstoppable());
  EXPECT_EQ(c.keys(quorvale::no_pause), same.keys(quorvale::no_pause));
  if constexpr (std::is_same_v<TypeParam, StringIndex>) expect_same(c, same);

  // Old ids: "b" 0, "d" 1, "a" 2, "c" 3; "d" is then retired.
  auto o = over<TypeParam>({"b", "d"});
  o.add("a");
  o.add("c");
  o.remove("d");
  const Bytes before = o.to_bytes();
  // Compaction returns a fresh overlay with no additions or tombstones, plus one remap entry per
  // old id.
  auto [fresh, remap] = o.compact_with_remap(BuildContext::unstoppable());
  EXPECT_EQ(o.to_bytes(), before);  // the old overlay is unchanged
  EXPECT_EQ(fresh.additions(), 0u);
  EXPECT_TRUE(fresh.tombstones().empty());
  EXPECT_EQ(fresh.len(), 3u);
  ASSERT_EQ(remap.size(), 4u);
  EXPECT_EQ(remap[1], NONE);
  // Over a string index, the fresh ids follow key order, a 0, b 1, c 2, giving remap b→1, d→none,
  // a→0, c→2.
  for (std::uint64_t old : {0u, 2u, 3u}) EXPECT_EQ(fresh.id(*o.key(old, no_pause)), remap[old]);
  if constexpr (std::is_same_v<TypeParam, StringIndex>) {
    EXPECT_EQ(remap, (std::vector<std::uint64_t>{1, NONE, 0, 2}));
  }

  // Returns the count of keys written; the file must be byte for byte the fresh base's blob.
  EXPECT_EQ(o.compact_to_file(dir / "c.bin", BuildContext::unstoppable()), 3u);
  const std::string file = read_file(dir / "c.bin");
  const Bytes expect = index<TypeParam>(fresh).to_bytes();
  EXPECT_EQ(file, std::string(expect.begin(), expect.end()));

  // Every id retired: an empty base.
  for (std::uint64_t id = 0; id < o.id_space(); ++id) o.retire_id(id);
  EXPECT_EQ(o.compact(BuildContext::unstoppable()).len(), 0u);
  EXPECT_EQ(o.compact(BuildContext::unstoppable()).base_len(), 0u);
  EXPECT_EQ(o.compact_to_file(dir / "e.bin", BuildContext::unstoppable()), 0u);
  // Id space 0: an empty remap.
  EXPECT_TRUE(over<TypeParam>({}).compact_with_remap(BuildContext::unstoppable()).second.empty());
  // A failing write leaves nothing behind.
  EXPECT_NE(error_of([&] { o.compact_to_file(dir / "missing/x.bin", BuildContext::unstoppable()); }), "no error");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"c.bin", "e.bin"}));
}

// The second argument to `over` turns the perfect-hash base's fingerprints on or off; both
// compaction paths must carry the setting over.
TEST(Overlay, CompactionKeepsPerfectHashTags) {
  for (bool tags : {false, true}) {
    auto o = over<PerfectHashIndex>({"a", "b"}, tags);
    o.add("c");
    EXPECT_EQ(index<PerfectHashIndex>(o.compact(BuildContext::unstoppable())).has_fingerprints(), tags);
    EXPECT_EQ(index<PerfectHashIndex>(o.compact_with_remap(BuildContext::unstoppable()).first).has_fingerprints(), tags);
  }
}

// Five keys share hash 42 and one uses hash 7; a lookup must match both key and hash, and returns
// the position in push order.
TEST(Overlay, AddedIndexAmongEqualHashes) {
  auto o = over<StringIndex>({"base"});
  using A = overlay::TestAccess;
  const std::vector<std::string> keys{"one", "two", "three", "", "four"};
  for (const auto& k : keys) A::push(o, k, 42);
  A::push(o, "other", 7);
  for (std::uint32_t i = 0; i < keys.size(); ++i) EXPECT_EQ(A::find(o, keys[i], 42), i) << keys[i];
  EXPECT_EQ(A::find(o, "other", 7), 5u);
  EXPECT_FALSE(A::find(o, "five", 42));
  EXPECT_FALSE(A::find(o, "one", 7));
  EXPECT_FALSE(A::find(o, "one", 43));
}

TEST(Overlay, EmptyOverEmptyStringIndex) {
  auto o = over<StringIndex>({});
  const Bytes blob = o.to_bytes();
  // An empty overlay's blob is the 49-byte header plus the base's 4-byte prefix and its transducer
  // bytes; both region fields are 0.
  EXPECT_EQ(blob.size(), 49 + 4 + index<StringIndex>(o).fst_bytes().size());
  EXPECT_EQ(get64(blob, 21), 0u);
  EXPECT_EQ(get64(blob, 29), 0u);
  auto back = load<StringIndex>(blob, false);
  EXPECT_EQ(back.id_space(), 0u);
  EXPECT_TRUE(back.is_empty());
}

// The base as each kind's adapter gives it back, and an overlay loaded from
// a blob, walked by id.
TEST(Overlay, BaseKindsAndALoadedWalk) {
  // index<Kind>() gives the base only when the kind matches; only the compact-hash base reports
  // that it stores no keys.
  const auto s = over<StringIndex>({"a"});
  const auto p = over<PerfectHashIndex>({"a"});
  const auto c = over<CompactHashIndex>({"a"});
  EXPECT_TRUE(s.index<StringIndex>() && !s.index<PerfectHashIndex>() && !s.index<CompactHashIndex>());
  EXPECT_TRUE(p.index<PerfectHashIndex>() && !p.index<StringIndex>());
  EXPECT_TRUE(c.index<CompactHashIndex>() && !c.index<PerfectHashIndex>());
  EXPECT_EQ(s.base().tag(), overlay::TAG_STRING);
  EXPECT_EQ(p.base().tag(), overlay::TAG_PERFECT);
  EXPECT_EQ(c.base().tag(), overlay::TAG_COMPACT);
  EXPECT_TRUE(s.base().stores_keys() && p.base().stores_keys() && !c.base().stores_keys());

  // Base ids k1 and k2 are 0 and 1 in some order, "k3" takes 2, and removing "k1" leaves k2's id
  // and 2 for the loaded walk.
  auto o = over<PerfectHashIndex>({"k1", "k2"});
  o.add("k3");
  o.remove("k1");
  const Bytes blob = o.to_bytes();
  auto held = load<PerfectHashIndex>(blob, false);
  EXPECT_EQ(held.keys(quorvale::no_pause), o.keys(quorvale::no_pause));
  EXPECT_EQ(held.to_bytes(), blob);
  std::vector<std::uint64_t> ids;
  held.for_each_key([&](std::uint64_t id, std::string_view) { ids.push_back(id); }, quorvale::no_pause);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{*o.id("k2"), 2}));
}

// The key walks pause every so many keys and steps, with the same keys as
// without; a compaction's walk asks its probe, and a yes ends it with
// nothing made.
TEST(Overlay, KeyWalksPause) {
  // 40,000 base keys make the walks long enough to pause at least once.
  std::vector<std::string> base;
  for (int i = 0; i < 40000; ++i) base.push_back("key" + std::to_string(i));
  auto o = over<StringIndex>(base);
  o.add("added");
  o.remove("key7");
  int pauses = 0;
  auto counter = [&] { ++pauses; };
  const quorvale::Pause count(counter);
  EXPECT_EQ(o.keys(count), o.keys(quorvale::no_pause));
  EXPECT_GT(pauses, 0);
  struct Stop {};
  auto thrower = [] { throw Stop{}; };
  const quorvale::Pause stop(thrower);
  // Its first ask ends the walk, before the rebuild asks anything.
  int asked = 0;
  // A probe that answers yes at once ends each compaction on its first ask, so two calls give
  // exactly two asks and no result.
  const BuildContext first(
      [&] {
        ++asked;
        return true;
      },
      on_this_thread);
  EXPECT_EQ(error_of([&] { (void)o.compact(first); }), "io error: operation interrupted");
  EXPECT_EQ(error_of([&] { (void)o.compact_with_remap(first); }), "io error: operation interrupted");
  EXPECT_EQ(asked, 2);
  std::vector<std::string> live = o.keys(quorvale::no_pause);
  std::sort(live.begin(), live.end());
  asked = 0;
  const BuildContext counting(
      [&] {
        ++asked;
        return false;
      },
      on_this_thread);
  // A probe that never says yes is still asked, and the compacted string index lists the live keys
  // in sorted order.
  EXPECT_EQ(o.compact(counting).keys(quorvale::no_pause), live);
  EXPECT_GT(asked, 0);

  // Also down a deep key, before it reaches a key at all.
  const std::string deep(100'000, 'x');
  const auto d = over<StringIndex>({deep, deep + "y", "z"});
  pauses = 0;
  EXPECT_EQ(d.keys(count), (std::vector<std::string>{deep, deep + "y", "z"}));
  EXPECT_GE(pauses, 6);
  EXPECT_THROW(d.keys(stop), Stop);
}

// A perfect-hash base's walk gives each id's key, passes over a key that is
// not UTF-8, and pauses by the keys' bytes: eight keys of a MiB pause as
// often as eight times 16,384 short ones.
TEST(Overlay, APerfectHashBaseWalkSkipsWhatIsNotUtf8AndPausesByBytes) {
  // One MiB each: eight such keys must pause as often as many short keys.
  const std::string mib(std::size_t{1} << 20, 'x');
  std::vector<std::string> base{"a", "\xff\xfe", "z", "\xc3\xa9"};
  for (int i = 0; i < 8; ++i) base.push_back(mib + std::to_string(i));
  const auto o = over<PerfectHashIndex>(base);
  int pauses = 0;
  auto counter = [&] { ++pauses; };
  std::vector<std::string> seen;
  o.for_each_key(
      [&](std::uint64_t id, std::string_view key) {
        EXPECT_EQ(o.key(id, quorvale::no_pause), std::string(key));
        seen.emplace_back(key);
      },
      quorvale::Pause(counter));
  std::vector<std::string> want = base;
  // The one key that is not UTF-8, base[1], is the one the walk passes over; both lists are sorted
  // because the walk follows perfect-hash ids, not key order.
  want.erase(want.begin() + 1);
  std::sort(want.begin(), want.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);
  EXPECT_GE(pauses, 7);
}

// Loading pauses over the additions, the tombstones and an untrusted
// base's validation; a pause that throws ends it with its own exception.
TEST(Overlay, LoadingPauses) {
  struct Stop {};
  std::size_t pauses = 0;
  auto counter = [&] { ++pauses; };
  auto thrower = [] { throw Stop{}; };
  auto added = over<PerfectHashIndex>({"k"});
  // 40,000 additions and one tombstone give the load enough to pause over.
  for (int i = 0; i < 40000; ++i) added.add(std::string("added").append(std::to_string(i)));
  added.remove("added7");
  const Bytes blob = added.to_bytes();
  // Loading with a counting pause must give the same keys, pausing at least twice; a throwing
  // pause ends the load with its own exception.
  EXPECT_EQ(Overlay::load(blob, overlay::TAG_OF<PerfectHashIndex>, false, quorvale::Pause(counter)).keys(quorvale::no_pause),
            added.keys(quorvale::no_pause));
  EXPECT_GE(pauses, 2u);
  EXPECT_THROW(Overlay::load(blob, overlay::TAG_OF<PerfectHashIndex>, false, quorvale::Pause(thrower)), Stop);

  std::vector<std::string> base;
  // Scattered numbers: a transducer of many nodes (consecutive ones share them).
  for (std::uint64_t i = 0; i < 40000; ++i) base.push_back(std::to_string(i * 2654435761u % 4294967291u));
  const Bytes big_base = over<StringIndex>(base).to_bytes();
  pauses = 0;
  // Loading as untrusted validates the base, which must pause too and must let a throwing pause
  // escape.
  EXPECT_EQ(Overlay::load(big_base, overlay::TAG_OF<StringIndex>, true, quorvale::Pause(counter)).len(), 40000u);
  EXPECT_GE(pauses, 2u);
  EXPECT_THROW(Overlay::load(big_base, overlay::TAG_OF<StringIndex>, true, quorvale::Pause(thrower)), Stop);
}

// A save and a compaction to a file ask as their blob is written (every
// 16 MiB, once written and before the rename), not only before it: a yes at
// any of those ends the write, the old file as it was and nothing beside it.
TEST(Overlay, WritesAskAsTheyGo) {
  std::vector<std::string> base;
  // Forty keys of 1 MiB plus a suffix make the blob a little over 40 MiB, enough to cross the 16
  // and 32 MiB ask points.
  for (int i = 0; i < 40; ++i) base.push_back(std::string(std::size_t{1} << 20, 'a' + i % 26) + std::to_string(i));
  auto o = over<PerfectHashIndex>(base);
  o.add("added");
  o.remove(base[3]);
  TempDir dir;
  const std::string target = dir / "o.ovl";

  using Write = std::function<void(const StopProbe&)>;
  const Write save = [&](const StopProbe& stop) { o.save(target, stop); };
  const Write compact = [&](const StopProbe& stop) { o.compact_to_file(target, BuildContext(stop, on_this_thread)); };
  // Counts the asks of a compaction's rebuild alone, so the compaction's lower bound can add the
  // write's own asks to it.
  std::size_t rebuild = 0;
  (void)o.compact(BuildContext(
      [&] {
        ++rebuild;
        return false;
      },
      on_this_thread));
  // The blob's 40 MiB: asked before, at 16 and 32 MiB as its checksum goes
  // over it and again as it is written, once written and before the rename;
  // a compaction asks its rebuild's asks first.
  for (const auto& [write, least] : {std::pair{save, std::size_t{7}}, std::pair{compact, rebuild + 7}}) {
    std::size_t asks = 0;
    write([&] {
      ++asks;
      return false;
    });
    EXPECT_GE(asks, least);
    const std::string whole = read_file(target);
    // The first ask and the write's last ones (a rebuild's own asks are
    // tried where compact() is).
    for (std::size_t at = 1; at <= asks; at = at == 1 ? std::max<std::size_t>(2, asks - 7) : at + 1) {
      SCOPED_TRACE(at);
      // Each round starts from a file holding "old", which an interrupted write must leave as it
      // was, with no other file beside it.
      write_file(target, "old");
      std::size_t seen = 0;
      EXPECT_EQ(error_of([&] { write([&] { return ++seen == at; }); }), "io error: operation interrupted");
      EXPECT_EQ(read_file(target), "old");
      EXPECT_EQ(dir.names(), std::set<std::string>{"o.ovl"});
    }
    // A write with nothing to stop must give the same bytes as the first full write.
    write(nothing_to_stop);
    EXPECT_EQ(read_file(target), whole);
  }
  const Bytes blob = o.to_bytes();
  o.save(target, nothing_to_stop);
  EXPECT_EQ(read_file(target), std::string(blob.begin(), blob.end()));
}

// A walk pauses where it gives no key for long too: 2^20 keys that are not
// UTF-8 (passed over) between "a" and "z".
TEST(Overlay, AWalkThatGivesNoKeyStillPauses) {
  using fsttest::multi;
  Bytes nodes;
  // Each level's node has transitions on bytes 0xfe and 0xff to the level below, the second adding
  // `keys`, which doubles every level; after 20 levels there are 2^20 paths, none valid UTF-8.
  std::uint64_t below = 0, keys = 1;
  for (int depth = 0; depth < 20; ++depth, keys *= 2)
    below = multi(nodes, false, 0, {{0xfe, 0, below}, {0xff, keys, below}}, 1, 8, false);
  // The root adds "a" as value 0, the 2^20 paths under "b" from 1, and "z" as value keys + 1, so
  // the total is keys + 2.
  const std::uint64_t root = multi(nodes, false, 0, {{'a', 0, 0}, {'b', 1, below}, {'z', keys + 1, 0}}, 1, 8, false);
  const Bytes fst = fsttest::wrap(3, nodes, keys + 2, root);
  Bytes blob(4 + fst.size());
  std::copy_n("BIX4", 4, blob.begin());
  std::copy(fst.begin(), fst.end(), blob.begin() + 4);
  const Overlay o(std::make_shared<const StringIndex>(StringIndex::from_bytes(blob, quorvale::no_pause)));
  int pauses = 0;
  auto counter = [&] { ++pauses; };
  // Only "a" and "z" come out, yet the walk over the 2^20 skipped paths must still pause.
  EXPECT_EQ(o.keys(quorvale::Pause(counter)), (std::vector<std::string>{"a", "z"}));
  EXPECT_GT(pauses, 0);
}

// An unverified open takes the key count from the footer: five keys claimed
// as 2^62 cost the five keys. The remap (an entry per old id) is refused,
// and the overlay answers on.
TEST(Overlay, AClaimedKeyCountSizesNothing) {
  const std::vector<std::string> five{"a", "b", "c", "d", "e"};
  const StringIndex index = build_kind<StringIndex>(five);
  const auto built = index.fst_bytes();
  // Takes the node bytes from between the transducer's 16-byte head and 20-byte tail, and the root
  // from the 8 little-endian bytes starting 12 from the end.
  const Bytes nodes(built.begin() + 16, built.end() - 20);
  std::uint64_t root = 0;
  for (int i = 7; i >= 0; --i) root = root << 8 | built[built.size() - 12 + i];
  // The same nodes rewrapped with a claimed count of 2^62 keys, opened without verification.
  const Bytes fst = fsttest::wrap(3, nodes, std::uint64_t{1} << 62, root);
  Bytes blob(4 + fst.size());
  std::copy_n("BIX4", 4, blob.begin());
  std::copy(fst.begin(), fst.end(), blob.begin() + 4);
  Overlay o(std::make_shared<const StringIndex>(
      StringIndex::from_shared(quorvale::blob::SharedBytes::from_owned(blob, quorvale::no_pause), false, quorvale::no_pause)));
  // The claimed count is believed for len, yet walking, adding and compacting use only the five
  // real keys plus "f".
  ASSERT_EQ(o.len(), std::uint64_t{1} << 62);
  o.add("f");
  EXPECT_EQ(o.keys(quorvale::no_pause), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(o.compact(BuildContext::unstoppable()).keys(quorvale::no_pause), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // A remap would need one entry per claimed id, so it is refused, and the overlay still answers
  // afterwards.
  EXPECT_EQ(error_of([&] { (void)o.compact_with_remap(BuildContext::unstoppable()); }),
            "format error: string-index: FST values are not the sorted ranks");
  EXPECT_EQ(o.id("c"), 2u);

  // 10^4 decimal numbers in fewer bytes than keys: the graph check counts
  // them, and a stop asked on its way ends the walk.
  std::vector<std::string> numbers;
  for (int i = 0; i < 10000; ++i) numbers.push_back(std::to_string(i));
  const StringIndex dense = build_kind<StringIndex>(numbers);
  // The dense base's blob is smaller than its key count, so the count cannot be bounded by the
  // blob's size.
  ASSERT_LT(dense.serialized_len(), numbers.size());
  Bytes dense_blob;
  quorvale::VecWriter w(dense_blob);
  dense.write_to(w);
  const Overlay d(std::make_shared<const StringIndex>(
      StringIndex::from_shared(quorvale::blob::SharedBytes::from_owned(dense_blob, quorvale::no_pause), false, quorvale::no_pause)));
  // A string index's ids follow key order, so the walk gives the numbers sorted as strings.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(d.keys(quorvale::no_pause), numbers);
  int asked = 0;
  const BuildContext first(
      [&] {
        ++asked;
        return true;
      },
      on_this_thread);
  // A probe that says yes at once ends the compaction after one ask, during the graph check.
  EXPECT_EQ(error_of([&] { (void)d.compact(first); }), "io error: operation interrupted");
  EXPECT_EQ(asked, 1);
}

// A key the compact-hash base never held whose fingerprint matches a slot.
std::string stranger(const CompactHashIndex& base) {
  // Loops with no bound until the base accepts a name it was never given, and returns the first
  // such name.
  for (int i = 0;; ++i) {
    std::string k = "stranger" + std::to_string(i);
    if (base.id(k)) return k;
  }
}

// Names prefix + i for i from 0 to n - 1.
std::vector<std::string> numbered(int n, const char* prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(OverlayCompactBase, IdRules) {
  auto e = over<CompactHashIndex>({});
  EXPECT_EQ(e.add("x"), 0u);
  EXPECT_EQ(e.add("y"), 1u);
  EXPECT_EQ(e.add("x"), 0u);
  auto o = over<CompactHashIndex>({"b", "d"});
  const std::uint64_t b = *o.id("b");
  EXPECT_EQ(o.add("b"), b);
  EXPECT_EQ(o.id_space(), 2u);
  // Retiring a compact-hash base id hides the key; adding it again revives the same id without
  // growing the id space.
  EXPECT_TRUE(o.retire_id(b));
  EXPECT_FALSE(o.contains("b"));
  EXPECT_EQ(o.add("b"), b);
  EXPECT_EQ(o.len(), 2u);
}

TEST(OverlayCompactBase, AFingerprintMatchActsAsTheSlotsKey) {
  const std::vector<std::string> keys = numbered(300, "key");
  auto o = over<CompactHashIndex>(keys);
  const std::string s = stranger(index<CompactHashIndex>(o));
  // The stranger's id is the slot of some real key; the overlay takes it as that slot's key, so
  // adding it writes no record.
  const std::uint64_t slot = *index<CompactHashIndex>(o).id(s);
  EXPECT_EQ(o.id(s), slot);
  EXPECT_EQ(o.add(s), slot);
  EXPECT_EQ(o.additions(), 0u);
  EXPECT_TRUE(o.remove(s));
  // Finds the real key that owns the same slot.
  const std::string& owner = keys[std::find_if(keys.begin(), keys.end(),
                                               [&](const std::string& k) { return index<CompactHashIndex>(o).id(k) == slot; }) -
                                  keys.begin()];
  EXPECT_FALSE(o.contains(owner));  // one id, retired for both
  EXPECT_EQ(o.add(s), slot);        // revived
  EXPECT_TRUE(o.contains(owner));
}

// The second argument to `over` sets the fingerprint width; 0, 1, 13 and 64 bits are all tried.
TEST(OverlayCompactBase, BlobRoundTripsAtEveryWidth) {
  const std::vector<std::string> keys = numbered(200, "key");
  for (unsigned bits : {0u, 1u, 13u, 64u}) {
    auto o = over<CompactHashIndex>(keys, bits);
    for (const auto& k : numbered(70, "new")) o.add(k);
    o.remove("key5");
    o.remove("new3");
    const Bytes blob = o.to_bytes();
    ASSERT_EQ(blob.size(), o.serialized_len());
    // Both the current blob and its older-format copy must load and save back as the current blob.
    for (const Bytes& b : {blob, as_v1(blob)}) {
      auto back = load<CompactHashIndex>(b, false);
      EXPECT_EQ(back.to_bytes(), blob) << bits;
      EXPECT_EQ(back.len(), o.len());
      EXPECT_EQ(index<CompactHashIndex>(back).fingerprint_bits(), index<CompactHashIndex>(o).fingerprint_bits());
      // The loops also ask for keys never added ("key200" to "key219", "new70" to "new79"), which
      // must answer alike on both sides.
      for (const auto& k : numbered(220, "key")) EXPECT_EQ(back.id(k), o.id(k)) << k;
      for (const auto& k : numbered(80, "new")) EXPECT_EQ(back.id(k), o.id(k)) << k;
    }
    // A blob whose tag names the compact-hash kind is refused when loaded as a string index.
    EXPECT_EQ(error_of([&] { load<StringIndex>(blob, false); }),
              std::string("format error: ") + overlay::MSG_OTHER_BASE);
  }
}

TEST(OverlayCompactBase, AnAdditionTheLookupAcceptsStillLoads) {
  auto o = over<CompactHashIndex>(numbered(300, "key"));
  const std::string s = stranger(index<CompactHashIndex>(o));
  // push_added stores the stranger as an addition although the base already answers for it; the
  // loader accepts that, keeping one addition.
  o.push_added(s);  // as if the base had not accepted it when it was added
  auto back = load<CompactHashIndex>(o.to_bytes(), false);
  EXPECT_EQ(back.additions(), 1u);
  EXPECT_EQ(back.to_bytes(), o.to_bytes());
}

// A valid blob over "b", "d" with additions "a", "c" and id 1 retired.
Bytes sample() {
  // Ids: "b" 0, "d" 1, "a" 2, "c" 3; removing "d" retires id 1.
  auto o = over<StringIndex>({"b", "d"});
  o.add("a");
  o.add("c");
  o.remove("d");
  return o.to_bytes();
}

TEST(Overlay, LoaderRefusals) {
  const Bytes good = sample();
  const std::uint64_t base_len = get64(good, 5);
  // The additions region starts right after the header and the base: the first record's length at
  // adds, its key byte "a" at adds + 4, the second record's length at adds + 5 and its key "c" at
  // adds + 9.
  const std::size_t adds = 49 + static_cast<std::size_t>(base_len);
  auto load = [](const Bytes& b) { return error_of([&] { overlay_fixtures::load<StringIndex>(b, false); }); };
  auto fmt = [](const char* m) { return std::string("format error: ") + m; };

  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    bool reseal;
    const char* message;
  };
  // Cases marked to reseal get fresh checksums so their edit reaches the check it targets; the
  // others must be caught by magic or checksum first.
  const std::vector<Case> cases{
      {"magic", [](Bytes& b) { b[1] = 'X'; }, false, overlay::MSG_MAGIC},
      {"20 bytes", [](Bytes& b) { b.resize(20); }, false, overlay::MSG_MAGIC},
      {"3 bytes", [](Bytes& b) { b.resize(3); }, false, overlay::MSG_MAGIC},
      {"header byte", [](Bytes& b) { b[30] ^= 1; }, false, overlay::MSG_HEADER_CHECKSUM},
      {"header checksum", [](Bytes& b) { b[48] ^= 1; }, false, overlay::MSG_HEADER_CHECKSUM},
      {"payload byte", [](Bytes& b) { b[60] ^= 1; }, false, overlay::MSG_PAYLOAD_CHECKSUM},
      {"last byte", [](Bytes& b) { b.back() ^= 0x80; }, false, overlay::MSG_PAYLOAD_CHECKSUM},
      {"tag", [](Bytes& b) { b[4] = 2; }, true, overlay::MSG_OTHER_BASE},
      {"base length", [](Bytes& b) { put64(b, 5, b.size()); }, true, overlay::MSG_BASE_RANGE},
      {"base length wraps", [](Bytes& b) { put64(b, 5, NONE - 10); }, true, overlay::MSG_BASE_RANGE},
      {"additions length", [](Bytes& b) { put64(b, 21, 1000); }, true, overlay::MSG_REGION_RANGE},
      {"appended byte", [](Bytes& b) { b.push_back(0); }, true, overlay::MSG_WORD_LENGTH},
      {"2^61 words", [](Bytes& b) { put64(b, 29, std::uint64_t{1} << 61); }, true, overlay::MSG_WORD_COUNT},
      {"one addition fewer", [](Bytes& b) { put64(b, 13, 1); }, true, overlay::MSG_REGION_LONGER},
      {"one addition more", [](Bytes& b) { put64(b, 13, 3); }, true, overlay::MSG_ADDITIONS_TRUNCATED},
      {"record past region", [=](Bytes& b) { b[adds + 5] = 9; }, true, overlay::MSG_ADDITION_RANGE},
      {"not UTF-8", [=](Bytes& b) { b[adds + 4] = 0xff; }, true, overlay::MSG_NOT_UTF8},
      {"base key", [=](Bytes& b) { b[adds + 4] = 'b'; }, true, overlay::MSG_BASE_DUPLICATE},
      {"repeated addition", [=](Bytes& b) { b[adds + 9] = 'a'; }, true, overlay::MSG_DUPLICATE},
      {"bit at the id space", [](Bytes& b) { b[b.size() - 8] |= 1 << 4; }, true, overlay::MSG_OUTSIDE},
      {"bit far out", [](Bytes& b) { b[b.size() - 1] |= 0x80; }, true, overlay::MSG_OUTSIDE},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    if (c.reseal && b.size() >= 49) reseal(b);
    EXPECT_EQ(load(b), fmt(c.message)) << c.name;
  }
  // The base region's own loader speaks for the base.
  Bytes b = good;
  // A byte inside the base region, past the base's 4-byte prefix; the base loader's own error must
  // come out.
  b[49 + 6] ^= 0x10;
  reseal(b);
  EXPECT_EQ(load(b).rfind("fst error", 0), 0u) << load(b);
  EXPECT_EQ(load(good), "no error");
}

TEST(Overlay, OldFormatRefusals) {
  const Bytes good = as_v1(sample());
  // The older layout has a 21-byte header; records start after the base, and the 8-byte word count
  // follows the two 5-byte records at adds + 10.
  const std::size_t adds = 21 + static_cast<std::size_t>(get64(good, 5));
  auto load = [](const Bytes& b) { return error_of([&] { overlay_fixtures::load<StringIndex>(b, false); }); };
  auto fmt = [](const char* m) { return std::string("format error: ") + m; };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    const char* message;
  };
  // No case reseals, yet each edit reaches its own message.
  const std::vector<Case> cases{
      {"header cut", [](Bytes& b) { b.resize(20); }, overlay::MSG_MAGIC},
      {"additions cut", [=](Bytes& b) { b.resize(adds + 2); }, overlay::MSG_ADDITIONS_TRUNCATED},
      {"record cut", [=](Bytes& b) { b.resize(adds + 4); }, overlay::MSG_ADDITION_RANGE},
      {"not UTF-8", [=](Bytes& b) { b[adds + 4] = 0xc3; }, overlay::MSG_NOT_UTF8},
      {"count cut", [=](Bytes& b) { b.resize(adds + 10 + 4); }, overlay::MSG_WORDS_TRUNCATED},
      {"2^61 words", [=](Bytes& b) { put64(b, adds + 10, std::uint64_t{1} << 61); }, overlay::MSG_WORD_COUNT},
      {"word missing", [](Bytes& b) { b.pop_back(); }, overlay::MSG_WORD_LENGTH},
      {"tag", [](Bytes& b) { b[4] = 3; }, overlay::MSG_OTHER_BASE},
      {"base key", [=](Bytes& b) { b[adds + 4] = 'd'; }, overlay::MSG_BASE_DUPLICATE},
      {"bit at the id space", [](Bytes& b) { b[b.size() - 8] |= 1 << 4; }, overlay::MSG_OUTSIDE},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    EXPECT_EQ(load(b), fmt(c.message)) << c.name;
  }
  EXPECT_EQ(load(good), "no error");
}

}  // namespace
