// The planner's arithmetic: candidates, shape and samples, rates, the
// latency model and ranking, the plan text and the reading of keys files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dict_index/dict_index.hpp"
#include "error.hpp"
#include "estimate.hpp"
#include "temp_dir.hpp"

using namespace quorvale;
using namespace quorvale::estimate;

namespace {

using K = kinds::Kind;
using Tag = Objective::Tag;

// Setting the Workload tag makes w count. tagged below sets only the tag and leaves the default
// workload, which the other tags ignore.
Objective workload(Workload w) {
  Objective o;
  o.tag = Tag::Workload;
  o.workload = w;
  return o;
}
Objective tagged(Tag tag) {
  Objective o;
  o.tag = tag;
  return o;
}

std::vector<std::string_view> views(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

// ---- candidates ----------------------------------------------------------------

TEST(Candidates, FollowTheNeeds) {
  // The seven candidates appear in the order candidates returns them; the dictionary appears once
  // per sampled block.
  const Candidate compact{K::CompactHashIndex, {}}, closed{K::ClosedHashIndex, {}}, perfect{K::PerfectHashIndex, {}},
      string{K::StringIndex, {}}, d32{K::DictIndex, 32}, d256{K::DictIndex, 256}, d1024{K::DictIndex, 1024};
  const std::vector<Candidate> all{compact, closed, perfect, string, d32, d256, d1024};
  const std::vector<Candidate> exact{perfect, string, d32, d256, d1024};
  const std::vector<Candidate> ordered{string, d32, d256, d1024};
  const std::vector<Candidate> fuzzy{string};
  // Case holds its wanted list by reference; the lists declared above outlive the table.
  struct Case {
    Needs needs;
    const std::vector<Candidate>& want;
  };
  // Exact or reverse needs drop the compact and closed hashes, and ordered or prefix needs drop
  // the perfect hash too. A fuzzy need leaves only the string index, whatever else is asked.
  const Case cases[] = {
      {{}, all},
      {{.exact = true}, exact},
      {{.reverse = true}, exact},
      {{.reverse = true, .exact = true}, exact},
      {{.ordered = true}, ordered},
      {{.prefix = true}, ordered},
      {{.reverse = true, .ordered = true}, ordered},
      {{.fuzzy = true}, fuzzy},
      {{.reverse = true, .ordered = true, .prefix = true, .fuzzy = true, .exact = true}, fuzzy},
      {{.fuzzy = true, .exact = true}, fuzzy},
  };
  // The lists are compared element by element, so order matters as well as membership.
  for (const Case& c : cases) EXPECT_EQ(candidates(c.needs), c.want);
}

// Only operation counts above zero matter. A reverse count sets the reverse need; prefix,
// common_prefix and longest_prefix all set the prefix need; hits, misses and batch add nothing.
// Needs passed in are kept beside the added ones.
TEST(Candidates, AWorkloadAddsTheNeedsOfItsOperations) {
  const Needs none;
  EXPECT_EQ(effective_needs(none, workload({.hits = 9, .misses = 1, .batch = 64})), none);
  EXPECT_EQ(effective_needs(none, workload({.reverse = 0})), none);
  EXPECT_EQ(effective_needs(none, workload({.reverse = 2})), (Needs{.reverse = true}));
  EXPECT_EQ(effective_needs(none, workload({.prefix = 1})), (Needs{.prefix = true}));
  EXPECT_EQ(effective_needs(none, workload({.common_prefix = 1})), (Needs{.prefix = true}));
  EXPECT_EQ(effective_needs(none, workload({.longest_prefix = 1})), (Needs{.prefix = true}));
  EXPECT_EQ(effective_needs({.fuzzy = true}, workload({.reverse = 1, .prefix = 1})),
            (Needs{.reverse = true, .prefix = true, .fuzzy = true}));
  // Under the memory, latency and balanced tags the workload counts are ignored, even when set.
  for (Tag t : {Tag::Memory, Tag::Latency, Tag::Balanced}) {
    Objective o = tagged(t);
    o.workload.reverse = 5;  // ignored outside a workload
    EXPECT_EQ(effective_needs(none, o), none);
  }
}

// ---- shape and samples ---------------------------------------------------------------

TEST(Shape, CountsByHand) {
  // Keys are pushed in sorted order. The bytes are 2 + 3 + 3 + 3 = 11, the two bytes of the é
  // count as non-ASCII, and the prefixes shared with the key before are 2, 2 and 0.
  ShapeWalk w;
  for (const char* k : {"ab", "abc", "abd", "b\xc3\xa9"}) w.push(k);
  EXPECT_EQ(w.shape(), (Shape{.count = 4, .bytes = 11, .non_ascii = 2, .lcp_prev = 2 + 2 + 0}));
}

TEST(Shape, ComparesWithTheKey32Back) {
  std::vector<std::string> keys;
  // Each key is k, one letter, then xyz, so neighbours and keys 32 apart share only the k.
  for (int i = 0; i < 40; ++i) keys.push_back(std::string("k").append(1, static_cast<char>('A' + i)) + "xyz");
  ShapeWalk w;
  for (int i = 0; i < 32; ++i) w.push(keys[i]);
  // With 32 keys no key yet has one 32 back, so nothing is counted.
  EXPECT_EQ(w.shape().lcp_back32, 0u);
  EXPECT_EQ(w.shape().back32_count, 0u);
  w.push(keys[32]);  // 32 back: keys[0], sharing "k"
  EXPECT_EQ(w.shape().lcp_back32, 1u);
  EXPECT_EQ(w.shape().back32_count, 1u);
  // lcp_prev sums one shared byte for each of the 32 pairs of neighbours.
  EXPECT_EQ(w.shape().lcp_prev, 32u);
}

// Fixed answers pin the hash, so samples drawn with it stay the same.
TEST(Samples, TheHashIsFnv1aThroughTheFinaliser) {
  // fin(FNV-1a 64), computed apart from the library.
  EXPECT_EQ(sample_hash(""), 0xf52a15e9a9b5e89bULL);
  EXPECT_EQ(sample_hash("a"), 0x02c0bdbf481420f8ULL);
  EXPECT_EQ(sample_hash("quorvale"), 0x6ac6a37726086943ULL);
  EXPECT_EQ(sample_hash("\xc3\xa9t\xc3\xa9"), 0xd85b56784b41d016ULL);
  // The header checksum is the same hash cut to 32 bits.
  const unsigned char q[] = {'q', 'u', 'o', 'r', 'v', 'a', 'l', 'e'};
  // 0x26086943 is the low 32 bits of the hash of quorvale checked above.
  EXPECT_EQ(blob::header_checksum(q), 0x26086943u);
}

// A seven-digit number after the prefix keeps every key the same length, so byte order matches
// counting order for n up to 9,000,000.
std::vector<std::string> numbered(std::size_t n, const char* prefix = "key") {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back(std::string(prefix).append(std::to_string(1000000 + i)));
  return keys;  // ascending: same length, increasing digits
}

// A capacity of 10 keeps the ten keys with the smallest sample_hash. Candidates are trimmed on
// reaching twice the capacity, so fewer than 20 remain, and draw returns the kept keys in
// ascending order.
TEST(Samples, TheHashDrawKeepsTheSmallestHashes) {
  const std::vector<std::string> keys = numbered(1000);
  HashSample<std::string> s(10);
  for (const auto& k : keys) s.push(k);
  EXPECT_LT(s.size(), 20u);  // trimmed on reaching twice the capacity
  std::vector<std::pair<std::uint64_t, std::string>> all;
  for (const auto& k : keys) all.emplace_back(sample_hash(k), k);
  std::sort(all.begin(), all.end());
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 10; ++i) want.push_back(all[i].second);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::move(s).draw(), want);
}

// RUN_LEN keys form a single run, so both the run draw and the hash draw are the whole input.
TEST(Samples, AFewThousandKeysAreOneRun) {
  const std::vector<std::string> keys = numbered(RUN_LEN);
  const std::vector<std::string_view> v = views(keys);
  const Draws d = draws(v, nothing_to_stop);
  EXPECT_EQ(d.run, v);
  EXPECT_EQ(d.hash, v);
  // A second draw over the same keys must be identical, so the draws depend on the keys alone.
  const Draws again = draws(v, nothing_to_stop);
  EXPECT_EQ(again.hash, d.hash);
  EXPECT_EQ(again.run, d.run);
  // One more key opens a second run, which is drawn too (two runs fit).
  const std::vector<std::string> more = numbered(RUN_LEN + 1);
  const std::vector<std::string_view> mv = views(more);
  EXPECT_EQ(draws(mv, nothing_to_stop).run, mv);
}

// 400 keys in runs of 8 make 50 runs. The five runs whose first key hashes smallest are kept
// whole, and draw returns their 40 keys sorted.
TEST(Samples, TheRunDrawKeepsTheRunsOfSmallestHeads) {
  const std::vector<std::string> keys = numbered(400);
  RunSample<std::string> s(8, 5);
  for (const auto& k : keys) s.push(k);
  std::vector<std::pair<std::uint64_t, std::size_t>> heads;
  for (std::size_t i = 0; i < keys.size(); i += 8) heads.emplace_back(sample_hash(keys[i]), i);
  std::sort(heads.begin(), heads.end());
  std::vector<std::string> want;
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t i = heads[r].second; i < heads[r].second + 8; ++i) want.push_back(keys[i]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::move(s).draw(), want);
}

TEST(Samples, ATrimReopensTheOpenRunOnlyIfItsHeadSurvived) {
  // Runs of two keys, one run kept: the second head is pushed with a smaller
  // or a larger hash than the first, and trimmed at once (two runs held).
  std::vector<std::string> heads = numbered(200, "h");
  std::sort(heads.begin(), heads.end(), [](const auto& a, const auto& b) { return sample_hash(a) < sample_hash(b); });
  const std::string& small = heads.front();
  const std::string& large = heads.back();
  for (bool survives : {true, false}) {
    RunSample<std::string> s(2, 1);
    s.push(survives ? large : small);
    s.push("x1");
    s.push(survives ? small : large);  // trimmed here
    EXPECT_EQ(s.runs(), 1u);
    EXPECT_EQ(s.is_open(), survives);
    s.push("x2");
    const std::vector<std::string> got = std::move(s).draw();
    // When the head survives, the first head has the largest hash and the second the smallest, so
    // the trim keeps the still-open second run and x2 joins it. Otherwise the closed first run
    // with x1 is kept, and x2 falls into no kept run.
    if (survives)
      EXPECT_EQ(got, (std::vector<std::string>{small, "x2"}));
    else
      EXPECT_EQ(got, (std::vector<std::string>{small, "x1"}));
  }
}

// With the empty key in front there are (WIDE_SAMPLE + 3) x RUN_LEN keys. Pass, fed key by key, is
// the reference: scan on one, three and eight threads must give the same shape and the same three
// draws, and without draws the same shape.
TEST(Samples, AScanOnSeveralThreadsIsTheSequentialPass) {
  // Past the hash draw's capacity and the wide draw's runs and over several
  // slices, so that slices trim their candidates and share a threshold.
  std::vector<std::string> keys = numbered((WIDE_SAMPLE + 3) * RUN_LEN - 1, "k/");
  keys.insert(keys.begin(), "");
  // The é goes after the digits, and neighbours already differ in an earlier digit, so the order
  // holds.
  for (std::size_t i = 1; i < keys.size(); i += 97) keys[i] += "\xc3\xa9";  // still ascending
  const std::vector<std::string_view> v = views(keys);
  Pass<std::string_view> pass;
  for (std::string_view k : v) pass.push(k);
  const Shape shape = pass.walk.shape();
  const Draws<std::string_view> want = std::move(pass).draws();
  // Each draw is full: HASH_SAMPLE keys, and RUN_SAMPLE and WIDE_SAMPLE runs of RUN_LEN keys each.
  ASSERT_EQ(want.hash.size(), HASH_SAMPLE);
  ASSERT_EQ(want.run.size(), RUN_SAMPLE * RUN_LEN);
  ASSERT_EQ(want.wide.size(), WIDE_SAMPLE * RUN_LEN);
  // The run draw's runs are among the wide draw's.
  EXPECT_TRUE(std::includes(want.wide.begin(), want.wide.end(), want.run.begin(), want.run.end()));
  for (std::size_t threads : {1, 3, 8}) {
    const Scan got = scan(v, true, BuildContext::unstoppable(threads));
    EXPECT_EQ(got.shape, shape);
    EXPECT_EQ(got.draws.hash, want.hash);
    EXPECT_EQ(got.draws.run, want.run);
    EXPECT_EQ(got.draws.wide, want.wide);
    EXPECT_EQ(scan(v, false, BuildContext::unstoppable(threads)).shape, shape);
  }
  // Handed over one at a time, past a block, the repeats a merge yields
  // skipped: the same shape and draws, the keys copied out.
  StreamScan stream(nothing_to_stop);
  // repeats must be false for a key before it is pushed and true right after, while the distinct
  // keys arrive in ascending order. The stream's draws own their strings.
  for (std::string_view k : v) {
    ASSERT_FALSE(stream.repeats(k));
    stream.push(k);
    ASSERT_TRUE(stream.repeats(k));
  }
  EXPECT_EQ(stream.shape(), shape);
  const Draws<std::string> copied = std::move(stream).draws();
  // The owned copies are viewed again so they can be compared with the reference draws.
  EXPECT_EQ(std::vector<std::string_view>(copied.hash.begin(), copied.hash.end()), want.hash);
  EXPECT_EQ(std::vector<std::string_view>(copied.run.begin(), copied.run.end()), want.run);
  EXPECT_EQ(std::vector<std::string_view>(copied.wide.begin(), copied.wide.end()), want.wide);
}

// 16 keys of 2 MiB plus one byte each, about 32 MiB in all, go through one scan; the probe must be
// asked at least 16 times, both with and without draws.
TEST(Samples, AScanOfLongKeysAsksByTheirBytes) {
  // One slice of 32 MiB: asked once a slice, its pass is one stretch.
  std::vector<std::string> keys;
  for (char c = 'a'; c < 'a' + 16; ++c) keys.push_back(std::string(1, c) + std::string(2 << 20, 'x'));
  const std::vector<std::string_view> v = views(keys);
  for (bool with_draws : {false, true}) {
    std::atomic<int> asks{0};
    const StopProbe counting([&] {
      asks.fetch_add(1, std::memory_order_relaxed);
      return false;
    });
    scan(v, with_draws, BuildContext(counting, on_this_thread, 1));
    EXPECT_GE(asks.load(), 16) << with_draws;
  }
}

// rehome copies the keys of both view lists into one returned buffer and repoints the views into
// it, so the buffer must outlive them. Fourteen keys of 1 MiB and two of 8 MiB must ask the probe
// at least 30 times.
TEST(Samples, TheKeptKeysAreCopiedAsking) {
  // 32 MiB of keys, two of them 8 MiB long: the copy asks by the bytes, a
  // long key's pieces too, and the views then point at the copy.
  std::vector<std::string> keys;
  for (char c = 'a'; c < 'a' + 14; ++c) keys.push_back(std::string(1, c) + std::string((1 << 20) - 1, 'x'));
  for (char c = 'y'; c <= 'z'; ++c) keys.push_back(std::string(1, c) + std::string((8 << 20) - 1, 'x'));
  std::vector<std::string_view> some(keys.begin(), keys.begin() + 14), more(keys.begin() + 14, keys.end());
  std::atomic<int> asks{0};
  const StopProbe counting([&] {
    asks.fetch_add(1, std::memory_order_relaxed);
    return false;
  });
  const std::unique_ptr<char[]> kept = rehome({&some, &more}, counting);
  EXPECT_GE(asks.load(), 30);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view v = i < 14 ? some[i] : more[i - 14];
    EXPECT_EQ(v, keys[i]);
    // Distinct data pointers show that the views now address the copy rather than the strings.
    EXPECT_NE(static_cast<const void*>(v.data()), static_cast<const void*>(keys[i].data()));
  }
}

// ---- rates and the dictionary model ---------------------------------------------------

using S = dict_index::Sections;

// Sections not listed stay zero, since S{} value-initialises them.
S split_of(std::initializer_list<std::pair<S::Index, std::uint64_t>> values) {
  S s{};
  for (auto [i, v] : values) s.values[i] = v;
  return s;
}

// The ratio is coded bytes, 20 + 400 from restart and entry codes, over raw suffixes: 92 entries
// at sp and 4 restarts at s32. Pair is headers and wide bytes, 90 + 2 + 3 + 1, over 92 + 4.
// Per_block is head ends and offsets, 8 + 9 + 11 = 28, over 4 blocks. Per_shard is tables and
// header codes, 50 + 14, over one shard.
TEST(Rates, ReadByHand) {
  // 100 keys of 10 bytes, 300 shared with the key before, 136 with the key
  // 32 back over 68 keys: mean 10, sp = 10 - 300/99, s32 = 10 - 2 = 8.
  const Shape w{.count = 100, .bytes = 1000, .lcp_prev = 300, .lcp_back32 = 136, .back32_count = 68};
  const S split = split_of({{S::TABLES, 50},
                                   {S::HEADER_CODES, 14},
                                   {S::PHRASES, 640},
                                   {S::HEAD_ENDS, 8},
                                   {S::BLOCK_OFFSETS, 9},
                                   {S::MICRO_OFFSETS, 11},
                                   {S::RESTART_HEADERS, 3},
                                   {S::RESTART_WIDE, 1},
                                   {S::RESTART_CODES, 20},
                                   {S::ENTRY_HEADERS, 90},
                                   {S::ENTRY_WIDE, 2},
                                   {S::ENTRY_CODES, 400},
                                   {S::RESTARTS, 4},
                                   {S::ENTRIES, 92}});
  const Rates r = Rates::read(split, 32, w, 6400);
  const double sp = 10.0 - 300.0 / 99.0;
  // read leaves the block at 0.
  EXPECT_EQ(r.block, 0u);
  EXPECT_DOUBLE_EQ(r.ratio, 420.0 / (92 * sp + 4 * 8.0));
  EXPECT_DOUBLE_EQ(r.pair, 96.0 / 96.0);
  EXPECT_DOUBLE_EQ(r.per_block, 28.0 / 4.0);  // ceil(100 / 32) blocks
  EXPECT_DOUBLE_EQ(r.per_shard, 64.0);        // one shard spans 2,048 blocks
  EXPECT_DOUBLE_EQ(r.per_key, 0.1);

  // Without a key 32 back s32 is sp; with no coded entries nothing is raw.
  const Shape few{.count = 3, .bytes = 12, .lcp_prev = 4};
  const Rates f = Rates::read(split_of({{S::RESTARTS, 1}, {S::RESTART_CODES, 5}}), 1024, few, 0);
  // Three keys of mean 4 share 4 bytes over 2 pairs, so sp = 2, and s32 falls back to it: 5 code
  // bytes over one restart of 2 raw bytes.
  EXPECT_DOUBLE_EQ(f.ratio, 5.0 / (4.0 - 2.0));
  EXPECT_EQ(f.pair, 0.0);
  EXPECT_EQ(f.per_key, 0.0);
  EXPECT_EQ(Rates::read(split_of({{S::RESTARTS, 1}}), 32, few, 1).ratio, 0.0);  // no codes over raw suffixes
  EXPECT_EQ(Rates::read(S{}, 32, few, 1).ratio, 1.0);                   // no raw suffixes
}

TEST(Rates, UnderACodeTheSuffixesShrinkAsTheWideDraws) {
  // Mean 14, 2 bytes after the key before and 6 after the key 32 back. The
  // hash draw shrinks to 0.8 under the code; the wide draw's suffixes to 0.9
  // (4 to 3.6) and 0.75 (8 to 6) of their length.
  const Shape whole{.count = 1000, .bytes = 14000, .non_ascii = 5000, .lcp_prev = 11988, .lcp_back32 = 7744,
                    .back32_count = 968};
  const Shape hash_raw{.count = 100, .bytes = 1000}, hash_coded{.count = 100, .bytes = 800};
  // The wide draw's raw suffixes are 10 - 600/100 = 4 after the key before and 10 - 138/69 = 8
  // after the key 32 back. Coded, they are 9 - 540/100 = 3.6 and 9 - 207/69 = 6.
  const Shape wide_raw{.count = 101, .bytes = 1010, .lcp_prev = 600, .lcp_back32 = 138, .back32_count = 69};
  const Shape wide_coded{.count = 101, .bytes = 909, .lcp_prev = 540, .lcp_back32 = 207, .back32_count = 69};
  // The whole set's mean of 14 scales by the hash draw's 800/1000 to 11.2. Its sp, 14 - 11,988/999
  // = 2, and its s32, 14 - 7,744/968 = 6, scale by 0.9 and 0.75 to 1.8 and 4.5.
  const Shape got = coded_shape(whole, hash_raw, hash_coded, wide_raw, wide_coded);
  // Coded mean 11.2: (11.2 - 1.8) x 999 and (11.2 - 4.5) x 968, truncated.
  EXPECT_EQ(got, (Shape{.count = 1000, .bytes = 11200, .non_ascii = 5000, .lcp_prev = 9390, .lcp_back32 = 6485,
                        .back32_count = 968}));
  // suffixes_of reads sp and s32 back from a shape.
  const Suffixes s = suffixes_of(got);
  EXPECT_NEAR(s.after_prev, 2 * 0.9, 1e-3);
  EXPECT_NEAR(s.after_back32, 6 * 0.75, 1e-3);
}

// A shard holds at most 65,535 blocks, and at block 32 it holds 2,048, which is 65,536 keys. A
// block of 100,000 keys takes a shard of its own. The 300 table bytes therefore split over 4, 4
// and 2 shards.
TEST(Rates, ShardsSpanAtMost65535Blocks) {
  const Shape w{.count = 200000, .bytes = 200000};
  const S split = split_of({{S::TABLES, 300}});
  EXPECT_DOUBLE_EQ(Rates::read(split, 1, w, 1).per_shard, 75.0);   // 200,000 blocks, 65,535 a shard: 4 shards
  EXPECT_DOUBLE_EQ(Rates::read(split, 32, w, 1).per_shard, 75.0);  // 6,250 blocks, 2,048 a shard: 4 shards
  EXPECT_DOUBLE_EQ(Rates::read(split, 100000, w, 1).per_shard, 300.0 / 2);  // a block a shard
}

// The nearest sampled block wins, and on a tie the smaller one: 144 is 112 from both 32 and 256,
// and 640 is 384 from both 256 and 1,024.
TEST(Model, TheNearestRatesWinTheSmallerOnATie) {
  std::array<Rates, 3> r{};
  r[0].block = 32;
  r[1].block = 256;
  r[2].block = 1024;
  EXPECT_EQ(nearest_rates(r, 128).block, 32u);  // 96 against 128
  EXPECT_EQ(nearest_rates(r, 144).block, 32u);  // 112 against 112
  EXPECT_EQ(nearest_rates(r, 145).block, 256u);
  EXPECT_EQ(nearest_rates(r, 640).block, 256u);
  EXPECT_EQ(nearest_rates(r, 641).block, 1024u);
  EXPECT_EQ(nearest_rates(r, 5000).block, 1024u);
}

// The 40 passed in is added as given. Then come per_shard 100, a fixed 72, and per_key 0.25 x
// 1,000. Each of the 32 block heads costs the mean 12, and the other 968 keys pay pair 1.25. Ratio
// 0.5 applies to 936 suffixes at sp 5 and 32 microblock heads at s32 8, and per_block adds 3 x 32.
// With one key no entry follows the head, so the suffix term is (0 - 1) x 4 + 1 x 4 = 0.
TEST(Model, ADictionaryByHand) {
  // 1,000 keys at block 32 and microblocks of 16: 32 blocks, one microblock
  // head a block, one shard; mean 12, sp 12 - 7 = 5, s32 12 - 4 = 8.
  const Shape shape{.count = 1000, .bytes = 12000, .lcp_prev = 6993, .lcp_back32 = 3872, .back32_count = 968};
  Rates r;
  r.ratio = 0.5;
  r.pair = 1.25;
  r.per_block = 3;
  r.per_shard = 100;
  r.per_key = 0.25;
  const double got = dict_model(1000, 32, 16, r, shape, 40);
  const double want = 40 + (100 + 72 + 250 + 12 * 32 + 1.25 * 968 + 0.5 * (936 * 5 + 32 * 8) + 3 * 32);
  EXPECT_DOUBLE_EQ(got, want);
  // Past the last full block a microblock head is still charged.
  EXPECT_DOUBLE_EQ(dict_model(1, 32, 16, r, Shape{.count = 1, .bytes = 4}, 0),
                   100 + 72 + 0.25 + 4 + 0 + 0.5 * (-1.0 * 4 + 1 * 4) + 3);
}

// to_bytes truncates toward zero, sends negatives and NaN to 0, and saturates above the uint64
// range. 18446744073709549568, the largest double below 2^64, converts exactly.
TEST(Model, SizesBecomeBytesByTruncation) {
  EXPECT_EQ(to_bytes(12.99), 12u);
  EXPECT_EQ(to_bytes(-3), 0u);
  EXPECT_EQ(to_bytes(std::nan("")), 0u);
  EXPECT_EQ(to_bytes(1e30), ~std::uint64_t{0});
  EXPECT_EQ(to_bytes(18446744073709549568.0), 18446744073709549568ULL);
}

// ---- latency model ----------------------------------------------------------------

Estimate est(K kind, std::uint64_t bytes, std::optional<std::uint64_t> block = {}, bool measured = true) {
  return Estimate{block, bytes, measured, kind};
}

// Up to 500 bytes a perfect hash costs a floor of -7.7 + 22.55 x 3.3 = 66.715 ns, the same with
// 100 keys of length 7.5 as with no keys at all.
TEST(Latency, ASmallPerfectHashTakesTheFloor) {
  const Objective memory;
  for (std::uint64_t bytes : {0ull, 1ull, 100ull, 500ull}) {
    EXPECT_EQ(nanos_of(memory, est(K::PerfectHashIndex, bytes), 100, 7.5), -7.7 + 22.55 * 3.3);
  }
  EXPECT_NEAR(nanos_of(memory, est(K::PerfectHashIndex, 0), 0, 0), 66.7, 0.05);
}

// The line of the single lookup at (X, L), as the model evaluates it.
double single_line(double c0, double c1, double c2, double c3, double x, double l) {
  return ((c0 + c1 * x) + c2 * l) + l * (c3 * x);
}

// x = log2(4,000,000 / 65,536), about 5.9. Between recorded blocks the coefficients blend by the
// block's log2, so 64 (log2 6) sits half-way between 32 and 128 (5 and 7), while 256 and 1,024
// have records of their own and take weight 1. For the string index, 65,536 bytes over 1,000 keys
// scale to 6,553,600 bytes for 100,000 keys, so x = log2(100).
TEST(Latency, DictionaryBlocksInterpolateInLog2) {
  const Objective latency = tagged(Tag::Latency);
  const std::uint64_t n = 1000000, bytes = 4000000;
  const double x = std::log2(static_cast<double>(bytes) * 1.0 / 65536.0);  // above every floor
  const double l = 20;
  // Block 64: half-way between the records of blocks 32 and 128.
  auto half = [](double lo, double hi) { return lo + 0.5 * (hi - lo); };
  EXPECT_EQ(nanos_of(latency, est(K::DictIndex, bytes, 64), n, l),
            single_line(half(147.3, 191.1), half(34.02, 27.69), half(0, 0), half(0.358, 0.395), x, l));
  // Blocks 256 and 1,024: the upper record through lo + 1 * (hi - lo).
  auto one = [](double lo, double hi) { return lo + 1.0 * (hi - lo); };
  EXPECT_EQ(nanos_of(latency, est(K::DictIndex, bytes, 256), n, l),
            single_line(one(191.1, 222), one(27.69, 22.85), 0, one(0.395, 0.419), x, l));
  EXPECT_EQ(nanos_of(latency, est(K::DictIndex, bytes, 1024), n, l),
            single_line(one(222, 289.2), one(22.85, 18.6), 0, one(0.419, 0.428), x, l));
  // No block is block 256; below 32 and above 1,024 the end records.
  EXPECT_EQ(nanos_of(latency, est(K::DictIndex, bytes), n, l), nanos_of(latency, est(K::DictIndex, bytes, 256), n, l));
  EXPECT_EQ(nanos_of(latency, est(K::DictIndex, bytes, 8), n, l), single_line(147.3, 34.02, 0, 0.358, x, l));
  EXPECT_EQ(nanos_of(latency, est(K::DictIndex, bytes, 4096), n, l), single_line(289.2, 18.6, 0, 0.428, x, l));
  // A short mean length counts as 4.89; a small set is scaled to 100,000 keys.
  EXPECT_EQ(nanos_of(latency, est(K::StringIndex, 65536), 1000, 2),
            single_line(152.2, 15.3, 0, 1.209, std::log2(100.0), 4.89));
}

// For each kind, an empty workload and batch 1 both equal the single lookup, batch 64 does not,
// and batches past 1,024 clamp to 1,024. Equal hits and misses average the hit and miss lines.
TEST(Latency, Workloads) {
  const std::uint64_t n = 1000000, bytes = 8000000;
  const double l = 16;
  const Estimate kinds[] = {est(K::CompactHashIndex, bytes), est(K::ClosedHashIndex, bytes),
                            est(K::PerfectHashIndex, bytes), est(K::StringIndex, bytes),
                            est(K::DictIndex, bytes, 32)};
  const Objective latency = tagged(Tag::Latency);
  for (const Estimate& e : kinds) {
    const double single = nanos_of(latency, e, n, l);
    EXPECT_EQ(nanos_of(workload({}), e, n, l), single);
    EXPECT_EQ(nanos_of(workload({.batch = 1}), e, n, l), single);
    EXPECT_NE(nanos_of(workload({.batch = 64}), e, n, l), single);
    EXPECT_EQ(nanos_of(workload({.batch = 5000}), e, n, l), nanos_of(workload({.batch = 1024}), e, n, l));
    // Hits alone at batch 1: the hit line, scaled by a factor of exactly 1.
    const double hits = nanos_of(workload({.hits = 3}), e, n, l);
    EXPECT_GT(hits, 0);
    EXPECT_NEAR(nanos_of(workload({.hits = 3, .misses = 3}), e, n, l),
                (hits + nanos_of(workload({.misses = 1}), e, n, l)) / 2, 1e-9);
  }
  // Reverse lookups are infinite for the compact and closed hashes but finite for the perfect
  // hash. Prefix operations are infinite for the perfect hash and finite for the string index and
  // the dictionary.
  const double inf = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(nanos_of(workload({.hits = 1, .reverse = 1}), kinds[i], n, l), inf);
  EXPECT_LT(nanos_of(workload({.hits = 1, .reverse = 1}), kinds[2], n, l), inf);
  for (Workload w : {Workload{.prefix = 1}, Workload{.common_prefix = 1}, Workload{.longest_prefix = 1}}) {
    EXPECT_EQ(nanos_of(workload(w), kinds[2], n, l), inf);
    EXPECT_LT(nanos_of(workload(w), kinds[3], n, l), inf);
    EXPECT_LT(nanos_of(workload(w), kinds[4], n, l), inf);
  }
}

// x = log2(1 MiB / 64 KiB) = 4. Batch 4 lies 2 of the 4 log2 steps from 1 to 16, a weight of 0.5,
// and batch 128 lies 3 of the 6 steps from 16 to 1,024. Hits take the hit line scaled by the
// batched-to-single ratio and averaged over the 2 operations.
TEST(Latency, BatchesInterpolateBetween1And16And1024) {
  const Estimate e = est(K::ClosedHashIndex, 1 << 20);
  const std::uint64_t n = 100000;
  const double l = 10, x = 4;  // 1 MiB over 64 KiB
  const double single = single_line(47.4, 8.87, 0.06, 0, x, l);
  const double b16 = single_line(34.1, 1.98, 0.073, 0, x, l);
  const double b1024 = single_line(31.9, 0.78, 0.063, 0, x, l);
  EXPECT_EQ(nanos_of(workload({.batch = 4}), e, n, l), single + (b16 - single) * 2.0 * 0.25);
  EXPECT_EQ(nanos_of(workload({.batch = 16}), e, n, l), single + (b16 - single) * 4.0 * 0.25);
  EXPECT_EQ(nanos_of(workload({.batch = 128}), e, n, l), b16 + (b1024 - b16) * 3.0 / 6);
  const double per = b16 + (b1024 - b16) * 3.0 / 6;
  const double hit = single_line(47.5, 8.47, 0.062, 0, x, l);
  EXPECT_EQ(nanos_of(workload({.hits = 2, .batch = 128}), e, n, l), 2.0 * hit * (per / single) / 2.0);
}

// ---- ranking -------------------------------------------------------------------------

std::vector<K> kinds_of(const std::vector<Estimate>& es) {
  std::vector<K> out;
  for (const Estimate& e : es) out.push_back(e.kind);
  return out;
}

// Memory ranks by bytes, stably: the 300-byte dictionaries keep block 32 before 256, and the
// 500-byte string index stays ahead of the perfect hash.
TEST(Rank, MemoryIsStableOnEqualBytes) {
  std::vector<Estimate> es{est(K::StringIndex, 500), est(K::DictIndex, 300, 32), est(K::PerfectHashIndex, 500),
                           est(K::DictIndex, 300, 256)};
  rank(es, Objective{}, 1000, 8);
  EXPECT_EQ(es[0], est(K::DictIndex, 300, 32));
  EXPECT_EQ(es[1], est(K::DictIndex, 300, 256));
  EXPECT_EQ(kinds_of(es), (std::vector<K>{K::DictIndex, K::DictIndex, K::StringIndex, K::PerfectHashIndex}));
}

// Both perfect hashes sit under the floor, so they tie on time and the 40-byte one goes first.
TEST(Rank, LatencyPutsTheSmallerFirstOnEqualNanos) {
  // Two perfect-hash indexes under their floor take the same nanoseconds.
  std::vector<Estimate> es{est(K::StringIndex, 10), est(K::PerfectHashIndex, 90), est(K::PerfectHashIndex, 40)};
  rank(es, tagged(Tag::Latency), 100000, 8);
  EXPECT_EQ(es[0].bytes, 40u);
  EXPECT_EQ(es[1].bytes, 90u);
  EXPECT_EQ(es[2].kind, K::StringIndex);
  // A kind that cannot serve a workload goes last.
  std::vector<Estimate> w{est(K::CompactHashIndex, 10), est(K::StringIndex, 10000)};
  rank(w, workload({.hits = 1, .reverse = 1}), 100000, 8);
  EXPECT_EQ(w[0].kind, K::StringIndex);
}

// Each score is the larger of size over the smallest size and time over the fastest time; a stable
// sort on that score must match rank.
TEST(Rank, BalancedWeighsSizeAgainstSpeed) {
  const std::uint64_t n = 1000000;
  const Objective balanced = tagged(Tag::Balanced);
  std::vector<Estimate> es{est(K::DictIndex, 4000000, 1024), est(K::ClosedHashIndex, 6000000),
                           est(K::StringIndex, 3000000)};
  std::vector<double> score;
  const double least = 3000000;
  double fastest = 1e300;
  for (const Estimate& e : es) fastest = std::min(fastest, nanos_of(balanced, e, n, 12));
  for (const Estimate& e : es) score.push_back(std::max(e.bytes / least, nanos_of(balanced, e, n, 12) / fastest));
  std::vector<std::size_t> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return score[a] < score[b]; });
  std::vector<Estimate> want;
  for (auto i : order) want.push_back(es[i]);
  rank(es, balanced, n, 12);
  EXPECT_EQ(es, want);
}

// Close compares the cheapest estimate with the cheapest of another kind. 1,300 / 1,000 is within
// 1.3 and 1,301 / 1,000 is not; the 1,100-byte dictionary does not count, being the same kind. A
// single estimate is never close.
TEST(Rank, CloseMeansWithin1Point3) {
  const std::vector<Estimate> close_pair{est(K::DictIndex, 1000, 32), est(K::DictIndex, 1100, 256),
                                         est(K::StringIndex, 1300)};
  EXPECT_TRUE(close(close_pair));
  const std::vector<Estimate> apart{est(K::DictIndex, 1000, 32), est(K::DictIndex, 1100, 256),
                                    est(K::StringIndex, 1301)};
  EXPECT_FALSE(close(apart));  // the other dictionary block is the same kind
  EXPECT_FALSE(close(std::vector<Estimate>{est(K::StringIndex, 5)}));
}

// ---- the plan text ---------------------------------------------------------------------

TEST(PlanText, NamesTheObjective) {
  EXPECT_EQ(objective_name(Objective{}), "size");
  EXPECT_EQ(objective_name(tagged(Tag::Latency)), "latency");
  EXPECT_EQ(objective_name(tagged(Tag::Balanced)), "balance");
  EXPECT_EQ(objective_name(workload({.hits = 9, .misses = 1})), "workload (hits 9, misses 1)");
  EXPECT_EQ(objective_name(workload({.batch = 64})), "latency (batch 64)");
  EXPECT_EQ(objective_name(workload({})), "latency");
  EXPECT_EQ(objective_name(workload({.batch = 1})), "latency");
  EXPECT_EQ(objective_name(workload({.hits = 1,
                                     .misses = 2,
                                     .reverse = 3,
                                     .prefix = 4,
                                     .common_prefix = 5,
                                     .longest_prefix = 18446744073709551615ull,
                                     .batch = 16})),
            "workload (hits 1, misses 2, reverse 3, prefix 4, common_prefix 5, longest_prefix 18446744073709551615, "
            "batch 16)");
}

// Means print to one decimal, 12.25 as 12.2 and 10.75 as 10.8, and the first row is starred. 4,000
// against 5,000 is within 1.3, which adds the close line. The mean suffix 12.25 - 10.75 = 1.5 adds
// the short-suffix line. B/key is bytes over keys.
TEST(PlanText, LaysOutTheLines) {
  Plan p;
  p.keys = 1000;
  p.mean_length = 12.25;
  p.mean_lcp = 10.75;
  p.estimates = {est(K::DictIndex, 4000, 1024, false), est(K::StringIndex, 5000, {}, false),
                 est(K::PerfectHashIndex, 123456789012000, {}, false)};
  const std::string text = p.text();
  char ns[3][16];
  // The nanoseconds come from p.nanos itself, so only the layout is pinned, not the latency model.
  for (int i = 0; i < 3; ++i) std::snprintf(ns[i], sizeof ns[i], "%5.0f", p.nanos(p.estimates[i]));
  const std::string want =
      std::string("1000 keys, mean length 12.2, mean shared prefix 10.8, ranked by size\n") +
      "* DictIndex                 4000 bytes   4.00 B/key  " + ns[0] + " ns  estimated at block 1024\n" +
      "  StringIndex               5000 bytes   5.00 B/key  " + ns[1] + " ns  estimated\n" +
      "  PerfectHashIndex  123456789012000 bytes  123456789012.00 B/key  " + ns[2] + " ns  estimated\n" +
      "the nanoseconds are a model of this crate's own machine, not a measurement of yours\n"
      "the two cheapest are within 1.3x, which is inside what an estimate can separate: build both\n"
      "the mean suffix is 1.5 bytes, too short for a sampled compression ratio to carry: build rather than quote\n";
  EXPECT_EQ(text, want);
}

// Every row with the first row's kind and block is starred, so both block-32 rows are. The compact
// hash cannot serve reverse lookups and prints inf, and zero keys print 0.00 B/key.
TEST(PlanText, MarksEveryLineOfTheBestKindAndBlockAndPrintsInf) {
  Plan p;
  p.objective = workload({.reverse = 1});
  p.estimates = {est(K::DictIndex, 0, 32), est(K::DictIndex, 0, 32), est(K::DictIndex, 0, 256),
                 est(K::CompactHashIndex, 0)};
  char ns[2][16];
  for (int i = 0; i < 2; ++i) std::snprintf(ns[i], sizeof ns[i], "%5.0f", p.nanos(p.estimates[2 * i]));
  EXPECT_EQ(p.text(),
            std::string("0 keys, mean length 0.0, mean shared prefix 0.0, ranked by workload (reverse 1)\n") +
                "* DictIndex                    0 bytes   0.00 B/key  " + ns[0] + " ns  built at block 32\n" +
                "* DictIndex                    0 bytes   0.00 B/key  " + ns[0] + " ns  built at block 32\n" +
                "  DictIndex                    0 bytes   0.00 B/key  " + ns[1] + " ns  built at block 256\n" +
                "  CompactHashIndex             0 bytes   0.00 B/key    inf ns  built\n"
                "the nanoseconds are a model of this crate's own machine, not a measurement of yours\n"
                "the two cheapest are within 1.3x, which is inside what an estimate can separate: build both\n");
  EXPECT_FALSE(p.thin());  // the best is built
}

// ---- a keys file ---------------------------------------------------------------------

std::vector<std::string> file_keys(const std::string& path, std::size_t budget = 1 << 20,
                                   std::uint64_t max_key = MAX_KEY) {
  std::vector<std::string> out;
  each_file_key(path, budget, max_key, [&](std::string_view k) { out.emplace_back(k); }, nothing_to_stop);
  return out;
}

// LF ends a line. A CR right before it, or at the end of the file, is dropped, while a CR inside a
// line is kept. Empty lines give no key, the last line needs no newline, and keys come out sorted.
TEST(KeysFile, LinesBecomeKeys) {
  TempDir dir;
  const std::string path = dir / "keys.txt";
  write_file(path, "b\r\na\n\n\r\nc\rd\nlast");
  EXPECT_EQ(file_keys(path), (std::vector<std::string>{"a", "b", "c\rd", "last"}));
  write_file(path, "a\r");
  EXPECT_EQ(file_keys(path), (std::vector<std::string>{"a"}));
  write_file(path, "\r\n\n\r");
  EXPECT_EQ(file_keys(path), (std::vector<std::string>{}));
  write_file(path, "");
  EXPECT_EQ(file_keys(path), (std::vector<std::string>{}));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
}

// A bad byte is reported as InvalidData with its path and line; a missing file gives NotFound with
// the system's message. Neither leaves files behind.
TEST(KeysFile, Failures) {
  TempDir dir;
  const std::string path = dir / "keys.txt";
  write_file(path, "fine\nbad \xff here\n");
  try {
    file_keys(path);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.kind(), IndexError::Kind::Io);
    EXPECT_EQ(e.io_kind_value(), IoKind::InvalidData);
    EXPECT_EQ(e.message(), path + ":2: not UTF-8");
  }
  const std::string missing = dir / "missing.txt";
  try {
    file_keys(missing);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.kind(), IndexError::Kind::Io);
    EXPECT_EQ(e.io_kind_value(), IoKind::NotFound);
    EXPECT_EQ(e.display(), "io error: " + missing + ": No such file or directory (os error 2)");
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
}

// The three rounds repeat many keys, and the 2,048-byte budget forces spilled runs. The merge must
// deliver each key once, in order, and remove the spill directory afterwards.
TEST(KeysFile, RunsSpillAndMergeWithRepeatsOnce) {
  TempDir dir;
  const std::string path = dir / "keys.txt";
  std::string text;
  std::set<std::string> want;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 500; ++i) {
      const std::string k = "key" + std::to_string((i * 7919 + round) % 900);
      text += k + "\n";
      want.insert(k);
    }
  write_file(path, text);
  bool spilled = false;
  std::vector<std::string> got;
  each_file_key(path, 2048, MAX_KEY, [&](std::string_view k) {
    got.emplace_back(k);
    // The spill directory lies beside the keys file while the runs replay.
    spilled = spilled || dir.names().size() > 1;
  }, nothing_to_stop);
  EXPECT_TRUE(spilled);
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
}

TEST(KeysFile, LinesAcrossReadBlocks) {
  // Lines that run over the reader's blocks of a mebibyte: one longer than
  // a block, a CR LF cut between two blocks, a character cut between two.
  TempDir dir;
  const std::string path = dir / "keys.txt";
  const std::string longest(1536 * 1024, 'q');
  std::string text;
  std::set<std::string> want;
  auto line = [&](const std::string& key, const char* end) {
    text += key + end;
    want.insert(key);
  };
  // Short keys fill the text to within 16 bytes of 1 MiB; the 'a' line is then sized so its CR
  // sits at offset 1 MiB - 1 and its LF at 1 MiB.
  for (int i = 0; text.size() < (1 << 20) - 16; ++i)
    line(std::string("key").append(std::to_string(i)), i % 3 ? "\n" : "\r\n");
  line(std::string((1 << 20) - 1 - text.size(), 'a'), "\r\n");
  line("after", "\n");
  line(longest, "\n");
  while (text.size() < 3 * (1 << 20) - 64) line(std::string("x").append(std::to_string(text.size())), "\n");
  // The 'b' line's LF lands at offset 3 MiB - 2, so the é's first byte ends the third mebibyte and
  // its second byte starts the fourth.
  line(std::string(3 * (1 << 20) - 2 - text.size(), 'b'), "\n");
  text += "\xc3\xa9\n";  // cut after its first byte
  want.insert("\xc3\xa9");
  line("last", "");
  write_file(path, text);
  EXPECT_EQ(file_keys(path, RUN_BUDGET), std::vector<std::string>(want.begin(), want.end()));
  // A line longer than the longest key is refused, by its number.
  const std::uint64_t longest_line =
      static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + text.find(longest), '\n')) + 1;
  try {
    // With max_key at 1 MiB, the 1.5 MiB line is refused.
    file_keys(path, RUN_BUDGET, 1 << 20);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.display(),
              "format error: " + path + ":" + std::to_string(longest_line) + ": plan: a key longer than the run budget");
  }
  // A bad byte past the first block is named by its line.
  const std::size_t at = text.find("after");
  const std::uint64_t number = static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
  // One byte of "after", which lies past the first mebibyte, is made invalid.
  text[at + 2] = '\xff';
  write_file(path, text);
  try {
    file_keys(path, RUN_BUDGET);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.message(), path + ":" + std::to_string(number) + ": not UTF-8");
  }
}

TEST(KeysFile, KeysLongerThanTheBudget) {
  // Refused wherever they stand, by their line, before the reader takes the
  // rest of them; the spill directory goes too. A key of the whole budget
  // is planned.
  TempDir dir;
  const std::string path = dir / "keys.txt";
  const std::string full(2048, 'z');
  // Each refusal must be a format error naming the line, with nothing left in the directory but
  // the keys file.
  auto refused = [&](const std::string& text, std::size_t budget, std::uint64_t max_key, int line) {
    write_file(path, text);
    try {
      file_keys(path, budget, max_key);
      ADD_FAILURE() << line;
    } catch (const IndexError& e) {
      EXPECT_EQ(e.kind(), IndexError::Kind::Format);
      EXPECT_EQ(e.display(),
                "format error: " + path + ":" + std::to_string(line) + ": plan: a key longer than the run budget");
    }
    EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
  };
  refused(full + "z\na\n", 2048, MAX_KEY, 1);
  std::string spilled;
  for (int i = 0; i < 300; ++i) spilled += "key" + std::to_string(i) + "\n";
  refused(spilled + "\n" + full + "z\r\nc\n", 2048, MAX_KEY, 302);
  refused("b\n" + full + full, 2048, MAX_KEY, 2);
  // Past the longest key a run file can hold, under any budget.
  refused("a\n" + full + "\nb\n", RUN_BUDGET, 2047, 2);
  // Keys of exactly 2,048 bytes, one ending in CR LF and one in a trailing CR, are accepted under
  // a 2,048 budget or a 2,048 max key, and they collapse to one key.
  write_file(path, "b\n" + full + "\r\na\n" + full + "\r");
  EXPECT_EQ(file_keys(path, 2048), (std::vector<std::string>{"a", "b", full}));
  EXPECT_EQ(file_keys(path, RUN_BUDGET, 2048), (std::vector<std::string>{"a", "b", full}));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.txt"}));
}

}  // namespace
