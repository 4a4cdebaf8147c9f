// The streamed keyless builds: spilled runs and their merge, the readers,
// fingerprint placement in memory and in range files, torn scratch files,
// the failure probe, write failures, and whole files against the in-memory
// builds over the same pairs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "closed_hash.hpp"
#include "compact_hash/compact_hash.hpp"
#include "compact_hash/scratch.hpp"
#include "keyless_fixtures.hpp"
#include "folder_files.hpp"
#include "output/output.hpp"
#include "temp_dir.hpp"

using namespace quorvale;
using hash_engine::Pair;
using keyless_fixtures::case_pairs;
using keyless_fixtures::VectorPairs;
using keyless_fixtures::error_of;

namespace {

using Bytes = std::vector<unsigned char>;

// Compared whole, kind prefix included, with the error a failing build raises.
const std::string TORN = "io error: compact-hash: a scratch file is torn";
const std::string RAISED = "format error: compact-hash: the input iterable raised before it ended";
const std::string STOPPED = "io error: operation interrupted";

Bytes read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

// bits 0: the closed kind.
Bytes in_memory(const std::vector<Pair>& pairs, std::uint32_t bits) {
  // The reference blob; every streamed build must match it byte for byte.
  if (bits == 0) return ClosedHashIndex::build_from_pairs(pairs, BuildContext::unstoppable()).to_bytes();
  return CompactHashIndex::build_from_pairs(pairs, bits, BuildContext::unstoppable()).to_bytes();
}

// Returns the build's count of distinct entries; bits 0 selects the closed kind, and `failed` is
// the probe the build asks.
std::uint64_t streamed(const std::vector<Pair>& pairs, std::uint32_t bits, const std::string& path,
                       const StreamLimits& limits, std::size_t threads,
                       const StopProbe& failed = nothing_to_stop) {
  VectorPairs source(pairs);
  // The tests run on the calling thread.
  BuildContext run(failed, on_this_thread, threads);
  run.limits = limits;
  if (bits == 0) return ClosedHashIndex::build_to_file(source, path, run);
  return CompactHashIndex::build_to_file(source, path, bits, run);
}

// Whole pairs are sorted and made unique, so only pairs equal in both words collapse; this is the
// count the builds return.
std::uint64_t distinct(std::vector<Pair> pairs) {
  std::sort(pairs.begin(), pairs.end(), hash_engine::pair_less);
  return static_cast<std::uint64_t>(std::unique(pairs.begin(), pairs.end()) - pairs.begin());
}

StreamLimits budget_of(std::size_t pairs) {
  StreamLimits l;
  // The budget is in bytes at 16 per pair, the size of one run record, so budget_of(5000) holds
  // 5000 pairs per run.
  l.pair_budget = 16 * pairs;
  return l;
}

// Pairs whose first words all lie in merge bucket b.
std::vector<Pair> in_bucket(std::size_t b, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Pair> out(count);
  // b fills the top ten bits of the first word and 54 random bits the rest, placing every pair in
  // one of the 1024 merge buckets.
  for (auto& p : out) p = {(std::uint64_t{b} << 54) | (rng() >> 10), rng()};
  return out;
}

// Fills batches until the reader reports the end, returning every pair of the outputs in order.
std::vector<Pair> read_segments(const output::Folder& folder, std::vector<std::string> names) {
  compact_hash::Segments s = compact_hash::Segments::open(folder, std::move(names));
  std::vector<Pair> all, batch;
  while (s.fill(batch)) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

// The input must already be sorted, since only adjacent repeats of a first word are skipped.
Mphf mph_over(const std::vector<Pair>& sorted) {
  std::vector<std::uint64_t> firsts;
  for (const Pair& p : sorted)
    if (firsts.empty() || firsts.back() != p.first) firsts.push_back(p.first);
  return Mphf::build_with_threads(firsts, BuildContext::unstoppable(2));
}

std::vector<Pair> sorted_distinct(std::vector<Pair> pairs) {
  std::sort(pairs.begin(), pairs.end(), hash_engine::pair_less);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

// ---- whole builds ----

TEST(StreamBuild, FilesEqualTheInMemoryBuilds) {
  TempDir dir;
  const std::vector<Pair> base = case_pairs(3000, 11);
  // Every pair twice, the second copy reversed: repeats land in other runs.
  std::vector<Pair> pairs = base;
  // Reversing the second copy moves each repeat far from its twin, so small budgets put it in
  // another run and the merge must drop it.
  pairs.insert(pairs.end(), base.rbegin(), base.rend());
  const std::uint64_t n = distinct(pairs);
  const std::size_t count = pairs.size();
  struct Mode {
    const char* name;
    std::uint64_t budget_pairs;
    bool spills;
  };
  // Budgets of count+1 and count pairs sit on either side of a full buffer; count/7 forces several
  // runs.
  const Mode modes[] = {
      {"never spilled", count + 1, false},
      {"spilled at the last pair", count, true},
      {"many spills", count / 7, true},
  };
  for (std::uint32_t bits : {0u, 1u, 7u, 8u, 12u, 24u, 64u}) {
    const Bytes want = in_memory(pairs, bits);
    for (const Mode& mode : modes) {
      for (bool ranged : {false, true}) {
        if (bits == 0 && ranged) continue;
        SCOPED_TRACE(std::string(mode.name) + ", bits " + std::to_string(bits) + (ranged ? ", ranges" : ""));
        StreamLimits limits = budget_of(mode.budget_pairs);
        if (ranged) {
          // 100 bytes is below every fingerprint table here, so placement always goes through
          // range files.
          limits.table_limit = 100;
          limits.range_slots = 512;  // a last range shorter than the others
        }
        const std::string path = dir / "out";
        EXPECT_EQ(streamed(pairs, bits, path, limits, 2), n);
        EXPECT_EQ(read_bytes(path), want);
        // Runs, merge outputs and range files must all be gone, leaving only the output.
        EXPECT_EQ(dir.names(), std::set<std::string>{"out"});
      }
    }
  }
}

TEST(StreamBuild, EmptyStreamsAndSmallSets) {
  TempDir dir;
  for (std::uint32_t bits : {0u, 1u, 8u, 64u}) {
    for (std::size_t count : {0u, 1u, 2u, 300u}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(count) + " pairs");
      const std::vector<Pair> pairs = case_pairs(count, 5);
      for (std::size_t budget : {std::size_t{1}, std::size_t{1} << 20}) {
        // A one-pair budget spills after every pair; 2^20 pairs never spills at these sizes.
        EXPECT_EQ(streamed(pairs, bits, dir / "out", budget_of(budget), 1), distinct(pairs));
        EXPECT_EQ(read_bytes(dir / "out"), in_memory(pairs, bits));
      }
    }
  }
  // An empty stream still writes a header-only blob: 40 bytes for the compact kind, 36 for the
  // closed.
  streamed({}, 12, dir / "empty", StreamLimits{}, 1);
  EXPECT_EQ(read_bytes(dir / "empty").size(), 40u);
  streamed({}, 0, dir / "empty", StreamLimits{}, 1);
  EXPECT_EQ(read_bytes(dir / "empty").size(), 36u);
}

TEST(StreamBuild, EntriesOverKeys) {
  TempDir dir;
  class Keys final : public KeySource {
   public:
    explicit Keys(std::vector<std::string> keys) : keys_(std::move(keys)) {}
    bool next(std::string_view& key) override {
      if (at_ == keys_.size()) return false;
      key = keys_[at_++];
      return true;
    }

   private:
    std::vector<std::string> keys_;
    std::size_t at_ = 0;
  };
  std::vector<std::string> keys;
  // Keys i and i+1500 are equal, so 2000 keys give 1500 distinct entries.
  for (int i = 0; i < 2000; ++i) keys.push_back("key " + std::to_string(i % 1500));
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  Keys a(keys);
  EXPECT_EQ(CompactHashIndex::build_to_file(a, dir / "compact", 8, BuildContext::unstoppable()), 1500u);
  EXPECT_EQ(read_bytes(dir / "compact"), CompactHashIndex::build(views, BuildContext::unstoppable()).to_bytes());
  Keys b(keys);
  EXPECT_EQ(ClosedHashIndex::build_to_file(b, dir / "closed", BuildContext::unstoppable()), 1500u);
  EXPECT_EQ(read_bytes(dir / "closed"), ClosedHashIndex::build(views, BuildContext::unstoppable()).to_bytes());
}

TEST(StreamBuild, WidthIsCheckedBeforeAnyPair) {
  TempDir dir;
  class Untouchable final : public hash_engine::PairSource {
   public:
    // Any call fails the test, so a passing run shows the width is checked before the source is
    // read.
    bool next(Pair&) override {
      ADD_FAILURE() << "a pair was asked for";
      return false;
    }
  } source;
  for (std::uint32_t bits : {0u, 65u})
    EXPECT_EQ(error_of([&] { CompactHashIndex::build_to_file(source, dir / "out", bits, BuildContext::unstoppable()); }),
              "format error: compact-hash: fingerprint_bits must be in 1..=64");
  // A refused width leaves no output or scratch file.
  EXPECT_TRUE(dir.names().empty());
}

// ---- the merge and its readers ----

TEST(StreamMerge, RepeatsAcrossRunsOnceAndGroupsCounted) {
  TempDir dir;
  const BuildContext scratch_context = BuildContext::unstoppable(1);
  output::Scratch build_scratch(dir / "out");
  compact_hash::Scratch scratch(build_scratch, scratch_context);
  std::vector<Pair> run{{5, 9}, {5, 1}};
  // The run is sorted, written as file "0" and emptied, so the caller can refill it.
  scratch.spill(run);
  EXPECT_TRUE(run.empty());
  run = {{7, 2}, {5, 1}, {5, 1}};
  scratch.spill(run);
  // (5,1) appears once in the first run and twice in the second, but the output holds it once: 3
  // distinct pairs.
  compact_hash::Merged merged = scratch.merge();
  ASSERT_EQ(merged.outputs.size(), 1u);
  EXPECT_EQ(merged.outputs[0], "m0");
  EXPECT_EQ(merged.pairs, 3u);
  EXPECT_EQ(merged.repeated, 1u);  // (5,9) after (5,1)
  EXPECT_EQ(read_segments(scratch.folder(), merged.outputs), (std::vector<Pair>{{5, 1}, {5, 9}, {7, 2}}));
  // Run files hold the records little-endian, first word then second.
  const std::string run0_text = read_in(scratch.folder(), "0");
  const Bytes run0(run0_text.begin(), run0_text.end());
  // Two 16-byte records, with (5,1) first because the run was sorted before it was written.
  ASSERT_EQ(run0.size(), 32u);
  EXPECT_EQ(run0[0], 5);
  EXPECT_EQ(run0[8], 1);
  EXPECT_EQ(run0[16], 5);
  EXPECT_EQ(run0[24], 9);

  compact_hash::Pairs pairs;
  pairs.in_memory = false;
  pairs.outputs = merged.outputs;
  pairs.folder = &scratch.folder();
  // Reps yields each distinct first word once, here reading the merge outputs through the folder.
  compact_hash::Reps reps(pairs.source());
  std::vector<std::uint64_t> firsts;
  for (std::uint64_t f; reps.next(f);) firsts.push_back(f);
  EXPECT_EQ(firsts, (std::vector<std::uint64_t>{5, 7}));
  // An empty stash means the reader reached the end with no stored error.
  EXPECT_FALSE(reps.stash());
  // All yields every pair, later members of a group included.
  compact_hash::All all(pairs.source());
  std::vector<Pair> every;
  for (Pair p; all.next(p);) every.push_back(p);
  EXPECT_EQ(every.size(), 3u);

  // The same readers over pairs in memory.
  compact_hash::Pairs held;
  held.memory = {{5, 1}, {5, 9}, {7, 2}};
  compact_hash::Reps mem(held.source());
  firsts.clear();
  for (std::uint64_t f; mem.next(f);) firsts.push_back(f);
  EXPECT_EQ(firsts, (std::vector<std::uint64_t>{5, 7}));
}

TEST(StreamMerge, OneThreadOneRange) {
  TempDir dir;
  const BuildContext scratch_context = BuildContext::unstoppable(1);
  output::Scratch build_scratch(dir / "out");
  compact_hash::Scratch scratch(build_scratch, scratch_context);
  std::vector<Pair> run = case_pairs(5000, 3);
  scratch.spill(run);
  // With one thread a single range covers buckets 0 to 1024, so the merge writes one output.
  EXPECT_EQ(compact_hash::merge_bounds(scratch.indexes(), 1), (std::vector<std::uint32_t>{0, 1024}));
  EXPECT_EQ(scratch.merge().outputs.size(), 1u);
}

TEST(StreamMerge, AllInOneBucketLeavesAnEmptyRange) {
  TempDir dir;
  for (std::size_t b : {0u, 3u, 1022u}) {
    const BuildContext scratch_context = BuildContext::unstoppable(4);
    output::Scratch build_scratch(dir / "out");
    compact_hash::Scratch scratch(build_scratch, scratch_context);
    // With all ten pairs in bucket b, four threads still give only one split, at b+1; even b =
    // 1022 gives 1023, below 1024.
    std::vector<Pair> run = in_bucket(b, 10, b);
    const std::vector<Pair> want = sorted_distinct(run);
    scratch.spill(run);
    EXPECT_EQ(compact_hash::merge_bounds(scratch.indexes(), 4),
              (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(b + 1), 1024}));
    compact_hash::Merged merged = scratch.merge();
    ASSERT_EQ(merged.outputs.size(), 2u);
    // The second range gets no pairs but still has its output file, which is empty.
    EXPECT_EQ(read_in(scratch.folder(), merged.outputs[1]), "");
    EXPECT_EQ(read_segments(scratch.folder(), merged.outputs), want);
    // Empty outputs anywhere in the list are skipped.
    EXPECT_EQ(read_segments(scratch.folder(), {merged.outputs[1], merged.outputs[0], merged.outputs[1]}), want);
  }
}

TEST(StreamMerge, BoundsAscendStrictlyToTheLastBucket) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Each index holds 1025 running totals over 1024 buckets; crowded ones leave most buckets
    // empty, with rare large jumps.
    std::vector<compact_hash::RunIndex> indexes(1 + rng() % 3);
    for (auto& idx : indexes) {
      idx[0] = 0;
      const bool crowded = rng() % 2;
      for (std::size_t b = 0; b < 1024; ++b)
        idx[b + 1] = idx[b] + (crowded ? (rng() % 50 == 0 ? rng() % 1000 : 0) : rng() % 4);
    }
    for (std::size_t threads : {0u, 1u, 2u, 7u, 64u, 2000u}) {
      const std::vector<std::uint32_t> bounds = compact_hash::merge_bounds(indexes, threads);
      ASSERT_GE(bounds.size(), 2u);
      // At most one range per thread, and 0 threads counts as 1.
      EXPECT_LE(bounds.size(), std::max<std::size_t>(threads, 1) + 1);
      EXPECT_EQ(bounds.front(), 0u);
      EXPECT_EQ(bounds.back(), 1024u);
      for (std::size_t i = 1; i < bounds.size(); ++i) EXPECT_LT(bounds[i - 1], bounds[i]);
    }
  }
}

TEST(StreamMerge, NoRecordsGiveEmptyOutputs) {
  TempDir dir;
  const BuildContext scratch_context = BuildContext::unstoppable(3);
  output::Scratch build_scratch(dir / "out");
  compact_hash::Scratch scratch(build_scratch, scratch_context);
  std::vector<Pair> none;
  // Spilling and merging an empty run gives one output and zero pairs.
  scratch.spill(none);
  compact_hash::Merged merged = scratch.merge();
  EXPECT_EQ(merged.outputs.size(), 1u);
  EXPECT_EQ(merged.pairs, 0u);
  EXPECT_TRUE(read_segments(scratch.folder(), merged.outputs).empty());
}

// The spill files lie in a folder of the build's scratch directory, made
// at the first need and removed with the spill manager.
TEST(StreamScratch, AFolderOfTheBuildsScratchMadeOnceAndRemoved) {
  TempDir dir;
  output::Scratch build_scratch(dir / "words.idx");
  {
    const BuildContext scratch_context = BuildContext::unstoppable(1);
    compact_hash::Scratch scratch(build_scratch, scratch_context);
    // The folder is made only when first asked for, so a build that never spills makes no
    // directory.
    EXPECT_FALSE(scratch.made());
    const output::Folder* made = &scratch.folder();
    EXPECT_EQ(&scratch.folder(), made);  // made once
    EXPECT_TRUE(scratch.made());
    const std::string in = dir.scratch_dir();
    ASSERT_FALSE(in.empty());
    // The scratch entry starts with the target's name followed by "quorvale-", and holds only this
    // folder.
    EXPECT_EQ(std::filesystem::path(in).filename().string().rfind("words.idx.quorvale-", 0), 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(in), std::filesystem::directory_iterator()), 1);
  }
  // Destroying the spill manager removes its folder and leaves the scratch directory empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir.scratch_dir()));
}

// ---- fingerprint placement ----

TEST(StreamFingerprints, TableLimitIsInclusive) {
  TempDir dir;
  const std::vector<Pair> pairs = sorted_distinct(case_pairs(4000, 21));
  const Mphf mph = mph_over(pairs);
  const std::uint64_t m = mph.n();
  for (std::uint32_t bits : {1u, 12u, 64u}) {
    // Rounded up to whole bytes: 1000 slots at 12 bits would need 1500.
    const std::uint64_t len = (m * bits + 7) / 8;
    compact_hash::Pairs set;
    set.memory = pairs;
    // A limit equal to the table length keeps the table in memory; one byte less moves placement
    // to range files.
    for (std::uint64_t limit : {len, len - 1}) {
      const BuildContext scratch_context = BuildContext::unstoppable(2);
      output::Scratch build_scratch(dir / "out");
      compact_hash::Scratch scratch(build_scratch, scratch_context);
      StreamLimits limits;
      limits.table_limit = limit;
      limits.range_slots = 1024;
      compact_hash::Placed placed = compact_hash::place_stage(scratch, set, &mph, m, bits, limits);
      if (limit == len) {
        EXPECT_EQ(placed.ranges, 0u);
        EXPECT_EQ(placed.table.size(), len);
        EXPECT_FALSE(scratch.made());
      } else {
        EXPECT_EQ(placed.ranges, (m + 1023) / 1024);
        // Every range but the last holds 1024 slots: 1024 records.
        const std::size_t record = 4 + (bits + 7) / 8;
        for (std::uint64_t k = 0; k < placed.ranges; ++k) {
          // The last range takes the leftover m − k·1024 slots.
          const std::uint64_t slots = std::min<std::uint64_t>(1024, m - k * 1024);
          EXPECT_EQ(read_in(scratch.folder(), std::string("r").append(std::to_string(k))).size(), slots * record);
        }
        Bytes folded;
        // The pieces fold_ranges hands back, put end to end, must make up the whole table length.
        compact_hash::fold_ranges(scratch, placed.ranges, m, 1024, bits, [&](std::span<const unsigned char> s) {
          folded.insert(folded.end(), s.begin(), s.end());
        });
        EXPECT_EQ(folded.size(), len);
      }
    }
  }
}

TEST(StreamFingerprints, InterleavedRecordsFoldToOneStretch) {
  TempDir dir;
  const std::uint32_t bits = 12;
  const std::uint64_t m = 1000;
  std::mt19937_64 rng(4);
  std::vector<std::uint64_t> values(m);
  Bytes want((m * bits + 7) / 8, 0);
  for (std::uint64_t s = 0; s < m; ++s) {
    values[s] = rng() & 0xfff;
    hash_engine::write_fp(want, s, bits, values[s]);
  }
  std::vector<std::uint64_t> order(m);
  for (std::uint64_t s = 0; s < m; ++s) order[s] = s;
  for (int round = 0; round < 3; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    const BuildContext scratch_context = BuildContext::unstoppable(1);
    output::Scratch build_scratch(dir / "out");
    compact_hash::Scratch scratch(build_scratch, scratch_context);
    std::string records;
    for (std::uint64_t s : order) {
      unsigned char r[6];
      store_le32(r, static_cast<std::uint32_t>(s));
      // Each record is a little-endian 32-bit slot and the value's two low bytes; the order is
      // shuffled, so folding must place values by slot.
      r[4] = static_cast<unsigned char>(values[s]);
      r[5] = static_cast<unsigned char>(values[s] >> 8);
      records.append(reinterpret_cast<const char*>(r), 6);
    }
    write_in(scratch.folder(), "r0", records);
    Bytes got;
    // The callback keeps only the last piece it gets, so the whole 1500-byte table must arrive in
    // one piece.
    compact_hash::fold_ranges(scratch, 1, m, 1024, bits,
                              [&](std::span<const unsigned char> s) { got.assign(s.begin(), s.end()); });
    EXPECT_EQ(got, want);
  }
}

TEST(StreamFingerprints, GroupSplitAcrossBatches) {
  TempDir dir;
  // A group whose representative ends one batch and whose other pair starts the next.
  std::vector<Pair> pairs(70000);
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {splitmix64(2 * i), splitmix64(2 * i + 1)};
  pairs = sorted_distinct(pairs);
  // The new pair shares pairs[65535]'s first word, so its group's first pair ends the first
  // 65,536-pair batch and its second pair opens the next.
  pairs.insert(pairs.begin() + 65536, Pair{pairs[65535].first, pairs[65535].second + 1});
  const Mphf mph = mph_over(pairs);
  const Pair straddling = pairs[65536];

  // From memory (batches of 65,536 pairs) and from a merge output (1 MiB reads).
  std::string records;
  // At 16 bytes per record, a 1 MiB read holds 65,536 records and so ends at the same split.
  for (const Pair& p : pairs) {
    unsigned char r[16];
    store_le64(r, p.first);
    store_le64(r + 8, p.second);
    records.append(reinterpret_cast<const char*>(r), 16);
  }
  output::Scratch build_scratch(dir / "out");
  write_in(build_scratch.folder(), "m0", records);
  for (int from_file = 0; from_file < 2; ++from_file) {
    compact_hash::Source source = from_file ? compact_hash::Source::files(compact_hash::Segments::open(build_scratch.folder(), {"m0"}))
                                            : compact_hash::Source::memory(pairs);
    Bytes table((mph.n() * 8 + 7) / 8, 0);
    compact_hash::Out out = compact_hash::Out::direct(table, 8);
    Pacer meter(nothing_to_stop);
    const std::vector<Pair> side = compact_hash::place_fingerprints(source, &mph, 8, out, meter);
    EXPECT_EQ(side, std::vector<Pair>{straddling});
    // The group's slot keeps the low byte of the first pair's second word; the later pair goes to
    // the side list.
    EXPECT_EQ(table[mph.index(straddling.first)], static_cast<unsigned char>(pairs[65535].second));
  }
}

TEST(StreamFingerprints, NoPairsNoTable) {
  TempDir dir;
  const BuildContext scratch_context = BuildContext::unstoppable(1);
  output::Scratch build_scratch(dir / "out");
  compact_hash::Scratch scratch(build_scratch, scratch_context);
  compact_hash::Pairs none;
  // With no pairs there is no MPH, so a null pointer and zero slots are passed.
  compact_hash::Placed placed = compact_hash::place_stage(scratch, none, nullptr, 0, 12, StreamLimits{});
  EXPECT_EQ(placed.ranges, 0u);
  EXPECT_TRUE(placed.table.empty());
  EXPECT_TRUE(placed.side.empty());
}

// ---- torn scratch files ----

TEST(StreamTorn, ARunCutByOneByte) {
  TempDir dir;
  const BuildContext scratch_context = BuildContext::unstoppable(1);
  output::Scratch build_scratch(dir / "out");
  compact_hash::Scratch scratch(build_scratch, scratch_context);
  std::vector<Pair> run = case_pairs(100, 1);
  scratch.spill(run);
  const std::string whole = read_in(scratch.folder(), "0");
  // Cutting one byte leaves a partial record, which the merge must report as torn rather than
  // drop.
  write_in(scratch.folder(), "0", whole.substr(0, whole.size() - 1));
  EXPECT_EQ(error_of([&] { scratch.merge(); }), TORN);
}

TEST(StreamTorn, AMergeOutputEndingInsideARecord) {
  TempDir dir;
  output::Scratch build_scratch(dir / "out");
  write_in(build_scratch.folder(), "m0", std::string(33, 'x'));
  compact_hash::Segments s = compact_hash::Segments::open(build_scratch.folder(), {"m0"});
  std::vector<Pair> batch;
  // 33 bytes give two whole records at first; only the next fill meets the stray byte.
  EXPECT_TRUE(s.fill(batch));
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(error_of([&] { s.fill(batch); }), TORN);
  // Reps keeps the error in its stash.
  compact_hash::Reps reps(compact_hash::Source::files(compact_hash::Segments::open(build_scratch.folder(), {"m0"})));
  std::uint64_t f;
  // At the torn end next just returns false; the error has to be fetched from the stash
  // afterwards.
  while (reps.next(f)) {
  }
  ASSERT_TRUE(reps.stash());
  EXPECT_EQ(error_of([&] { std::rethrow_exception(reps.stash()); }), TORN);
}

TEST(StreamTorn, ARangeFileOfPartRecords) {
  TempDir dir;
  const BuildContext scratch_context = BuildContext::unstoppable(1);
  output::Scratch build_scratch(dir / "out");
  compact_hash::Scratch scratch(build_scratch, scratch_context);
  // 17 bytes are three 5-byte records and 2 stray bytes; 3 slots are folded in ranges of 8.
  write_in(scratch.folder(), "r0", std::string(5 * 3 + 2, '\0'));  // bits 1: 5-byte records
  EXPECT_EQ(error_of([&] { compact_hash::fold_ranges(scratch, 1, 3, 8, 1, [](std::span<const unsigned char>) {}); }),
            TORN);
}

// ---- failures leave nothing ----

// The probe is asked when the stream ends, between the later stages and by
// their workers, (compact) in the writer before the header, and last just
// before the flush and the rename. A yes at any ask abandons the build with the target as
// it was and nothing beside it: the compact kind's first ask and the one in
// its writer report the source's failure, the others a stop.
TEST(StreamFailure, AYesAtAnyAskLeavesNothing) {
  TempDir dir;
  const std::vector<Pair> pairs = case_pairs(2000, 2);
  for (std::uint32_t bits : {8u, 0u}) {
    for (std::size_t budget : {std::size_t{300}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, budget " + std::to_string(budget));
      std::atomic<int> asked{0};
      // This probe never says yes; it only counts how many times a whole build asks.
      streamed(pairs, bits, dir / "out", budget_of(budget), 2, [&] { return ++asked < 0; });
      const int asks = asked.load();
      ASSERT_GE(asks, 4);
      // The target holds "old" from here on, so any change a failed build makes to it shows up.
      write_file(dir / "out", "old");
      // Saying yes from the first, second, middle or last few asks on reaches every stage; yes_at
      // = asks is a yes at the final ask only.
      for (int yes_at : {1, 2, asks / 2, asks - 2, asks - 1, asks}) {
        asked = 0;
        const std::string e = error_of([&] {
          streamed(pairs, bits, dir / "out", budget_of(budget), 2, [&] { return ++asked >= yes_at; });
        });
        EXPECT_EQ(e, bits != 0 && (yes_at == 1 || yes_at == asks - 2) ? RAISED : STOPPED) << yes_at;
        EXPECT_EQ(read_file(dir / "out"), "old");
        EXPECT_EQ(dir.names(), std::set<std::string>{"out"});
      }
      // Removed so that the next case's counting run starts with no prior target.
      std::filesystem::remove(dir / "out");
    }
  }
}

namespace {

// Runs body in a child process whose files may not grow past `limit` bytes
// (SIGXFSZ ignored, so a write fails with EFBIG); the child's exit status is
// 0 when body returns true.
int in_child_with_file_limit(rlim_t limit, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  // The limit is set only in the child, so the parent's files are unaffected.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The hard limit is set as well, so the child cannot raise its limit again.
    struct rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports 100 plus the signal number, which never equals 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(StreamFailure, WriteFailuresLeaveTheTargetAsItWas) {
  TempDir dir;
  const std::vector<Pair> pairs = case_pairs(20000, 6);  // ~20,000 distinct pairs
  struct Case {
    const char* where;
    std::size_t budget_pairs;
    rlim_t limit;
  };
  const Case cases[] = {
      {"spill", 5000, 16 * 1000},      // a run is 80,000 bytes
      {"merge", 5000, 16 * 6000},      // runs fit, the one merge output does not
      {"output", 1 << 20, 1000},       // never spilled; the blob is ~25,000 bytes
  };
  for (const Case& c : cases) {
    for (std::uint32_t bits : {0u, 8u}) {
      SCOPED_TRACE(std::string(c.where) + (bits ? " compact" : " closed"));
      write_file(dir / "out", "old");
      // Every check runs in the child, where writes are limited; the result comes back only as the
      // exit status.
      const int status = in_child_with_file_limit(c.limit, [&] {
        const std::string e = error_of([&] { streamed(pairs, bits, dir / "out", budget_of(c.budget_pairs), 1); });
        return e.rfind("io error: File too large", 0) == 0 && read_file(dir / "out") == "old" &&
               dir.names() == std::set<std::string>{"out"};
      });
      EXPECT_EQ(status, 0);
    }
  }
}

TEST(StreamFailure, AnUnwritableDirectory) {
  TempDir dir;
  const std::vector<Pair> pairs = case_pairs(100, 6);
  const std::string missing = dir / "no/such/dir/out";
  // With budget 10 the build has to spill into the missing directory; with 2^20 it only writes the
  // output; both must give the same io error.
  for (std::size_t budget : {std::size_t{10}, std::size_t{1} << 20}) {
    const std::string e = error_of([&] { streamed(pairs, 8, missing, budget_of(budget), 1); });
    EXPECT_EQ(e.rfind("io error: No such file or directory", 0), 0u) << e;
  }
  EXPECT_TRUE(dir.names().empty());
}

// ---- the real limits ----

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && defined(NDEBUG)
TEST(StreamBuild, RealLimitsAtTheBufferSize) {
  TempDir dir;
  // 2^24 pairs are 256 MiB of 16-byte records, so this runs only in optimized builds without
  // sanitizers.
  const std::size_t full = std::size_t{1} << 24;
  std::vector<Pair> pairs(full);
  for (std::size_t i = 0; i < full; ++i) pairs[i] = {splitmix64(2 * i), splitmix64(2 * i + 1)};
  for (std::size_t count : {full, full - 1}) {
    pairs.resize(count);
    // The default limits and a thread count of 0 must still give the in-memory blob, both at 2^24
    // pairs and one below.
    EXPECT_EQ(streamed(pairs, 8, dir / "out", StreamLimits{}, 0), count);
    EXPECT_EQ(read_bytes(dir / "out"), in_memory(pairs, 8));
  }
}
#endif
