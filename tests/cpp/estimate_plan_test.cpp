// Pricing and the planner's entry points: the model over a hand-made sample,
// exact builds, the sample of a large set, and plan_for against plan_file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "closed_hash.hpp"
#include "compact_hash/compact_hash.hpp"
#include "dict_index/dict_index.hpp"
#include "error.hpp"
#include "estimate.hpp"
#include "perfect_hash.hpp"
#include "string_index.hpp"
#include "temp_dir.hpp"

using namespace quorvale;
using namespace quorvale::estimate;

namespace {

using K = kinds::Kind;

// The views borrow each string's storage, so they stay valid only while keys lives unchanged.
std::vector<std::string_view> views(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

// The sample's three rate slots describe blocks 32, 256 and 1,024 with round numbers, so the
// model's sums can be traced by hand. In slot i the ratio halves from 0.5, pair is 1.5 + i,
// per_block is 4 + i and per_shard is 1,000 x (i + 1). Slot 1, for example, is block 256 with pair
// 2.5, per_block 5 and per_shard 2,000.
Sample hand_sample() {
  Sample s;
  const double ratios[3] = {0.5, 0.25, 0.125};
  const std::uint64_t blocks[3] = {32, 256, 1024};
  for (int i = 0; i < 3; ++i) {
    s.rates[i].block = blocks[i];
    s.rates[i].ratio = ratios[i];
    s.rates[i].pair = 1.5 + i;
    s.rates[i].per_block = 4 + i;
    s.rates[i].per_shard = 1000 * (i + 1);
    s.rates[i].per_key = 0.5;
  }
  // 10,000 keys of 20 bytes, 12 shared with the key before, 6 with the key
  // 32 back: sp = 20 - 119,988 / 9,999 = 8, s32 = 20 - 14 = 6.
  s.shape = Shape{.count = 10000, .bytes = 200000, .lcp_prev = 119988, .lcp_back32 = 139552, .back32_count = 9968};
  // Each fit is an intercept plus a per-key slope: the compact hash prices 10,000 keys at 100 +
  // 1.25 x 10,000 = 12,600 bytes, and the closed hash at 80 + 3.5 x 10,000 = 35,080.
  s.compact = Fit{100, 1.25};
  s.closed = Fit{80, 3.5};
  s.perfect = Fit{-50, 6.0};
  s.chars = 0;
  // The string index is priced per key alone: 9.5 x 10,000 = 95,000 bytes.
  s.fst_per_key = 9.5;
  return s;
}

// With no needs the seven candidates come in a fixed order: compact, closed, perfect, string, then
// the dictionary at blocks 32, 256 and 1,024. The results are therefore checked by position, and
// none is measured because nothing is built.
TEST(Model, AHandMadeSample) {
  const Sample s = hand_sample();
  const std::vector<Candidate> cands = candidates({});
  const std::vector<Estimate> got = model(10000, 200000, s, cands);
  ASSERT_EQ(got.size(), 7u);
  for (const Estimate& e : got) EXPECT_FALSE(e.measured);
  EXPECT_EQ(got[0].bytes, 100u + 12500u);
  EXPECT_EQ(got[1].bytes, 80u + 35000u);
  // The perfect hash adds the key bytes to its fit: -50 + 6 x 10,000 + 200,000 = 259,950.
  EXPECT_EQ(got[2].bytes, 60000u - 50u + 200000u);
  EXPECT_EQ(got[3].bytes, 95000u);
  // Block 32: 313 blocks (the last of 16 keys), one microblock head each,
  // one shard. acc: 1,000 + 72, + 5,000, + 20 x 313, + 1.5 x 9,687,
  // + 0.5 x ((9,687 - 313) x 8 + 313 x 6), + 4 x 313.
  const double b32 = 1000 + 72 + 5000 + 20.0 * 313 + 1.5 * 9687 + 0.5 * (9374 * 8.0 + 313 * 6.0) + 4.0 * 313;
  // The cast truncates the expected double toward zero, the way the model turns its sizes into
  // bytes.
  EXPECT_EQ(got[4].bytes, static_cast<std::uint64_t>(b32));
  // A dictionary estimate carries the block it was priced at.
  EXPECT_EQ(got[4].block, 32u);
  // Block 256: 40 blocks, 15 microblock heads each.
  const double b256 = 2000 + 72 + 5000 + 20.0 * 40 + 2.5 * 9960 + 0.25 * ((9960 - 600) * 8.0 + 600 * 6.0) + 5.0 * 40;
  // ceil(10,000 / 256) = 40 blocks each pay 20, the mean key length. The other 9,960 keys pay pair
  // 2.5. Among them, 40 x 15 = 600 microblock heads compress from the 32-back suffix of 6 and the
  // rest from 8.
  EXPECT_EQ(got[5].bytes, static_cast<std::uint64_t>(b256));
  // Block 1,024: 10 blocks, microblocks of 32, 31 heads each.
  const double b1024 = 3000 + 72 + 5000 + 20.0 * 10 + 3.5 * 9990 + 0.125 * ((9990 - 310) * 8.0 + 310 * 6.0) + 6.0 * 10;
  // ceil(10,000 / 1,024) = 10 blocks, so there are 10 x 31 = 310 microblock heads among the 9,990
  // keys that do not start a block.
  EXPECT_EQ(got[6].bytes, static_cast<std::uint64_t>(b1024));
}

// Block 128 was not sampled, so the model borrows the rates of the nearest sampled block: 32 lies
// 96 away and 256 lies 128 away. Spoiling block 256's ratio must leave the size alone, spoiling
// block 32's must change it, and the estimate still reports block 128.
TEST(Model, Block128TakesTheRatesOfBlock32) {
  Sample s = hand_sample();
  const Candidate at128[] = {{K::DictIndex, 128}};
  const std::uint64_t with32 = model(10000, 200000, s, at128)[0].bytes;
  s.rates[1].ratio = 99;  // block 256 is farther
  EXPECT_EQ(model(10000, 200000, s, at128)[0].bytes, with32);
  s.rates[0].ratio = 99;
  EXPECT_NE(model(10000, 200000, s, at128)[0].bytes, with32);
  EXPECT_EQ(model(10000, 200000, s, at128)[0].block, 128u);
}

// Doubling the key bytes from 200,000 to 400,000 must add exactly 200,000, since key bytes enter
// the perfect hash's size one for one.
TEST(Model, ThePerfectHashGrowsByTheKeyBytes) {
  const Sample s = hand_sample();
  const Candidate perfect[] = {{K::PerfectHashIndex, {}}};
  const std::uint64_t base = model(10000, 200000, s, perfect)[0].bytes;
  EXPECT_EQ(model(10000, 400000, s, perfect)[0].bytes, base + 200000);
  // Far below the intercept a size is 0, never negative.
  EXPECT_EQ(model(0, 0, s, perfect)[0].bytes, 0u);
}

// ---- exact pricing ------------------------------------------------------------------

std::vector<std::string> corpus(std::size_t n, unsigned seed) {
  // The generator is seeded, so the same n and seed always give the same keys. Random words of one
  // to six syllables, some of them multi-byte UTF-8, are collected until n distinct ones exist.
  std::mt19937 rng(seed);
  std::set<std::string> keys;
  const char* syllables[] = {"ka", "ro", "mi", "ten", "su", "vel", "é", "日", "x", "ql"};
  while (keys.size() < n) {
    std::string k;
    const int parts = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < parts; ++i) k += syllables[rng() % 10];
    keys.insert(k);
  }
  // The set hands the keys back distinct and in ascending byte order, the form the builders are
  // given.
  return {keys.begin(), keys.end()};
}

// For 0, 1 and 2,000 keys, weigh must report each candidate's size exactly as the kind's own build
// serializes it. The closed hash is measured by the length of its to_bytes output.
TEST(Weigh, SizesAreTheKindsOwnBlobs) {
  for (std::size_t n : {0, 1, 2000}) {
    const std::vector<std::string> keys = corpus(n, 5);
    const std::vector<std::string_view> v = views(keys);
    const std::vector<Candidate> cands = candidates({});
    const std::vector<Estimate> got = weigh(v, cands, BuildContext::unstoppable());
    ASSERT_EQ(got.size(), 7u);
    for (const Estimate& e : got) EXPECT_TRUE(e.measured);
    EXPECT_EQ(got[0].bytes, CompactHashIndex::build(v, BuildContext::unstoppable()).serialized_len());
    EXPECT_EQ(got[1].bytes, ClosedHashIndex::build(v, BuildContext::unstoppable()).to_bytes().size());
    EXPECT_EQ(got[2].bytes, PerfectHashIndex::build(v, BuildContext::unstoppable()).serialized_len());
    EXPECT_EQ(got[3].bytes, StringIndex::build(v, BuildContext::unstoppable()).serialized_len());
    for (int i = 0; i < 3; ++i) {
      // Each dictionary estimate names its block, and the dictionary is rebuilt at that block from
      // the owned strings.
      const std::uint64_t block = *got[4 + i].block;
      EXPECT_EQ(got[4 + i].bytes, DictIndex::build_with_block(keys, block, BuildContext::unstoppable()).serialized_len()) << block;
    }
  }
}

// 2,048 lies outside 1..=1,024, so weigh throws a format error instead of returning sizes; FAIL is
// reached only if it returns.
TEST(Weigh, ABlockOutOfRangeIsRefused) {
  const std::vector<std::string> keys = corpus(10, 1);
  const Candidate bad[] = {{K::DictIndex, 2048}};
  try {
    weigh(views(keys), bad, BuildContext::unstoppable());
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.display(), "format error: dict: block must be in 1..=1024");
  }
}

// ---- the entry points -----------------------------------------------------------------

// Words of two scripts, each a stem and one of a few endings, as inflected
// word lists are: the Latin ones sort first, the Cyrillic ones (two bytes a
// letter, which a character code spells in one) after them.
std::vector<std::string> two_scripts(std::size_t n) {
  // The keys look like inflected words: a stem of two to five syllables, Cyrillic for about two
  // draws in three, then each of the nine endings (the empty one included) kept with even odds.
  const char* latin[] = {"ka", "ro", "mi", "te", "su", "ve", "lo", "pa"};
  const char* cyrillic[] = {"\u043a\u0430", "\u0440\u043e", "\u043c\u0438", "\u0442\u0435", "\u0441\u0443", "\u0432\u0435", "\u043b\u043e", "\u043f\u0430"};
  const char* endings[] = {"", "a", "i", "om", "ami", "ach", "\u0430", "\u043e\u0432", "\u0430\u043c\u0438"};
  std::mt19937_64 rng(29);
  std::set<std::string> keys;
  while (keys.size() < n) {
    const bool cyr = rng() % 3 != 0;
    std::string stem;
    for (int i = 0, parts = 2 + static_cast<int>(rng() % 4); i < parts; ++i) stem += (cyr ? cyrillic : latin)[rng() % 8];
    // The size is checked only between stems, so up to eight keys more than n may come back.
    for (int e = 0; e < 9; ++e)
      if (rng() % 2 == 0) keys.insert(stem + endings[e]);
  }
  return {keys.begin(), keys.end()};
}

// At 300,000 keys the plan's estimates are modelled, not measured. Three of them are then built
// with weigh, and each model must land within 10% of its build, with both scripts and their
// two-byte letters in the sample.
TEST(Plan, ModelledSizesOfAMixOfScriptsAreNearTheBuilds) {
  const std::vector<std::string> keys = two_scripts(300000);
  const std::vector<std::string_view> v = views(keys);
  const Plan p = plan_for(v, {}, Objective{}, BuildContext::unstoppable());
  const std::vector<Candidate> priced = {{K::StringIndex, std::nullopt}, {K::DictIndex, 32}, {K::DictIndex, 1024}};
  for (const Estimate& built : weigh(v, priced, BuildContext::unstoppable())) {
    // Estimates are matched by kind and block, since the dictionary appears once per block.
    const auto e = std::find_if(p.estimates.begin(), p.estimates.end(),
                                [&](const Estimate& x) { return x.kind == built.kind && x.block == built.block; });
    ASSERT_NE(e, p.estimates.end());
    EXPECT_FALSE(e->measured);
    const double ratio = static_cast<double>(e->bytes) / static_cast<double>(built.bytes);
    EXPECT_GT(ratio, 0.9) << kinds::of(built.kind).name << " " << built.block.value_or(0);
    EXPECT_LT(ratio, 1.1) << kinds::of(built.kind).name << " " << built.block.value_or(0);
  }
}

// Every key, the last one included, ends in a newline.
std::string lines_of(const std::vector<std::string>& keys) {
  std::string text;
  for (const auto& k : keys) text += k + "\n";
  return text;
}

// For 0, 3 and 500 keys, the file lists the keys shuffled with the first third repeated, for
// example 166 repeats for 500. Planning in memory and planning from the file with a 1,024-byte run
// budget must both count only the n distinct keys, give equal estimates and text, and leave no
// spill files.
TEST(Plan, InMemoryAndFromAFileAgree) {
  TempDir dir;
  const std::string path = dir / "keys.txt";
  for (std::size_t n : {0, 3, 500}) {
    std::vector<std::string> keys = corpus(n, 9);
    std::vector<std::string> shuffled = keys;
    shuffled.insert(shuffled.end(), keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n / 3));
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(4));
    write_file(path, lines_of(shuffled));
    const Objective objective;
    const Plan a = plan_for(std::span<const std::string>(shuffled), {}, objective, BuildContext::unstoppable());
    const Plan b = plan_file(path, {}, objective, BuildContext::unstoppable(), 1024);  // spilled in many runs
    EXPECT_EQ(a.keys, n);
    EXPECT_EQ(b.keys, n);
    EXPECT_EQ(a.estimates, b.estimates);
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
  }
}

// A workload asking for reverse lookups adds the reverse need to the exact need given. Those needs
// leave five candidates, and the plan records the combined needs and the objective as asked.
TEST(Plan, RecordsTheEffectiveNeeds) {
  const std::vector<std::string> keys = corpus(50, 2);
  Objective o;
  o.tag = Objective::Tag::Workload;
  o.workload.reverse = 1;
  const Plan p = plan_for(std::span<const std::string>(keys), {.exact = true}, o, BuildContext::unstoppable());
  EXPECT_EQ(p.needs, (Needs{.reverse = true, .exact = true}));
  EXPECT_EQ(p.estimates.size(), 5u);
  EXPECT_EQ(p.objective, o);
}

TEST(Plan, AFileFailureLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir / "keys.txt";
  std::string text = lines_of(corpus(400, 3));
  text += "\xc3(\n";
  write_file(path, text);
  try {
    plan_file(path, {}, Objective{}, BuildContext::unstoppable(), 512);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.message(), path + ":401: not UTF-8");
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
}

// Budgets of RUN_BUDGET and 1,024 bytes cover both paths. A probe that always answers yes must end
// each of them with an Interrupted I/O error.
TEST(Plan, AStopProbeAbandonsAFilesPlan) {
  // Asked as the keys are scanned where they lie, or replayed from spilled
  // runs: a yes ends the plan as interrupted, with nothing left behind.
  TempDir dir;
  const std::string path = dir / "keys.txt";
  write_file(path, lines_of(corpus(300, 5)));
  for (std::size_t budget : {RUN_BUDGET, std::size_t{1024}}) {
    try {
      plan_file(path, {}, Objective{}, BuildContext([] { return true; }, on_this_thread), budget);
      FAIL();
    } catch (const IndexError& e) {
      EXPECT_EQ(e.io_kind_value(), IoKind::Interrupted);
    }
    EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
  }
  // A probe that always answers no plans all 300 keys under the default budget.
  EXPECT_EQ(plan_file(path, {}, Objective{}, BuildContext([] { return false; }, on_this_thread)).keys, 300u);
}

// EXACT_LIMIT + 1 distinct keys, one past the limit, force every estimate to be modelled, and each
// must still be above zero bytes.
TEST(Plan, PastTheExactLimitEverythingIsModelled) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i <= EXACT_LIMIT; ++i) keys.push_back("key:" + std::to_string(i * 7919) + "/x");
  const Plan p = plan_for(std::span<const std::string>(keys), {}, Objective{}, BuildContext::unstoppable());
  EXPECT_EQ(p.keys, EXACT_LIMIT + 1);
  ASSERT_EQ(p.estimates.size(), 7u);
  for (const Estimate& e : p.estimates) {
    EXPECT_FALSE(e.measured);
    EXPECT_GT(e.bytes, 0u) << kinds::of(e.kind).name;
  }
  // A file whose keys fit one run is scanned where they lie, on several
  // threads; one spilled in runs is replayed key by key: the same plan.
  TempDir dir;
  const std::string path = dir / "keys.txt";
  write_file(path, lines_of(keys));
  EXPECT_EQ(plan_file(path, {}, Objective{}, BuildContext::unstoppable()).text(), p.text());
  EXPECT_EQ(plan_file(path, {}, Objective{}, BuildContext::unstoppable(), 1 << 20).text(), p.text());
  EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
}

}  // namespace
