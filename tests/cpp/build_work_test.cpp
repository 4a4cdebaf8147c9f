// Every in-memory build asks its stop probe by the work it has done, bytes
// and keys alike: over a few thousand 64 KiB keys as over 200,000 short
// ones, no thread does more than a few MB of work between two asks, and a
// yes part way through a build of long keys ends it at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "closed_hash.hpp"
#include "compact_hash/compact_hash.hpp"
#include "dict_index/dict_index.hpp"
#include "dict_index/layout.hpp"
// after the layout, whose types it uses
#include "dict_index/build.hpp"
#include "double_array.hpp"
#include "error.hpp"
#include "estimate.hpp"
#include "hash_engine.hpp"
#include "hashed_dict.hpp"
#include "overlay.hpp"
#include "perfect_hash.hpp"
#include "phrase_build.hpp"
#include "string_index.hpp"
#include "threads.hpp"

using namespace quorvale;

namespace {

// The most work one thread may do between two asks: the meter's budget, and
// room for the one step charged whole after it (a 64 KiB key read a few
// times, a stripe of records).
constexpr std::uint64_t MOST_BETWEEN_ASKS = 4 * Pacer::BUDGET;

// Random lowercase keys (UTF-8, as the double array needs), distinct.
std::vector<std::string> random_keys(std::size_t count, std::size_t length, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string& k = keys[i];
    k.resize(length);
    for (std::size_t j = 0; j < length; j += 8) {
      const std::uint64_t r = rng();
      for (std::size_t b = 0; b < 8 && j + b < length; ++b) k[j + b] = static_cast<char>('a' + (r >> (8 * b)) % 26);
    }
    // The index makes each key distinct whatever the draw.
    const std::string tag = std::to_string(i);
    std::copy(tag.begin(), tag.end(), k.begin());
  }
  return keys;
}

// Under AddressSanitizer a quarter as many long keys: still some 32 MB, many
// asks' worth, in a fraction of the time.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t LONG_KEYS = 500;
#else
constexpr std::size_t LONG_KEYS = 2'000;
#endif

const std::vector<std::string>& long_keys() {
  static const std::vector<std::string> keys = random_keys(LONG_KEYS, 64 * 1024, 1);
  return keys;
}

const std::vector<std::string>& short_keys() {
  static const std::vector<std::string> keys = random_keys(200'000, 12, 2);
  return keys;
}

// A probe that records, per thread, the work charged between two of its
// asks (read from the meters of the asking thread), and answers yes from
// the ask after `yes_after` on.
class WorkProbe {
 public:
  explicit WorkProbe(std::uint64_t yes_after = UINT64_MAX)
      : yes_after_(yes_after), creator_(std::this_thread::get_id()), base_(Pacer::charged_on_this_thread()) {}
  StopProbe get() {
    return [this] {
      // The threads a build starts are its own; the calling thread counts
      // from the probe's making.
      // (By a number of its own: a probe made where an earlier one stood
      // would otherwise take over its count.)
      thread_local std::uint64_t owner = 0;
      thread_local std::uint64_t last = 0;
      if (owner != id_) {
        owner = id_;
        last = std::this_thread::get_id() == creator_ ? base_ : 0;
      }
      const std::uint64_t now = Pacer::charged_on_this_thread();
      const std::uint64_t between = now - last;
      last = now;
      std::uint64_t seen = most_.load(std::memory_order_relaxed);
      while (between > seen && !most_.compare_exchange_weak(seen, between, std::memory_order_relaxed)) {
      }
      total_.fetch_add(between, std::memory_order_relaxed);
      if (asks_.fetch_add(1, std::memory_order_relaxed) < yes_after_) return false;
      if (yes_at_ == UINT64_MAX) yes_at_.store(total_.load());
      return true;
    };
  }
  std::uint64_t most() const { return most_.load(); }
  std::uint64_t asks() const { return asks_.load(); }
  std::uint64_t total() const { return total_.load(); }
  // The work the asks reported after the first yes.
  std::uint64_t after_yes() const { return yes_at_ == UINT64_MAX ? 0 : total_.load() - yes_at_.load(); }

 private:
  static inline std::atomic<std::uint64_t> made_{0};
  std::uint64_t id_ = ++made_;
  std::uint64_t yes_after_;
  std::thread::id creator_;
  std::uint64_t base_;
  std::atomic<std::uint64_t> most_{0};
  std::atomic<std::uint64_t> asks_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> yes_at_{UINT64_MAX};
};

std::vector<std::string_view> views_of(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

// The sorted road over keys from a source that never asks: the road's own
// charge is all there is.
void from_sorted_views(std::vector<std::string_view> keys, const StopProbe& stop) {
  struct Sorted final : KeySource {
    std::vector<std::string_view> keys;
    std::size_t at = 0;
    bool next(std::string_view& key) override {
      if (at == keys.size()) return false;
      key = keys[at++];
      return true;
    }
  } source;
  std::sort(keys.begin(), keys.end());
  source.keys = std::move(keys);
  StringIndex::from_sorted(source, stop);
}

struct Build {
  const char* name;
  std::function<void(const std::vector<std::string>&, const StopProbe&)> run;
  bool long_keys = true;  // the double array holds at most 2^23 nodes: a few long keys only
};

const std::vector<Build>& builds() {
  static const std::vector<Build> all = {
      {"string", [](const auto& k, const StopProbe& s) { StringIndex::build(views_of(k), BuildContext(s, on_this_thread)); }},
      {"string sorted", [](const auto& k, const StopProbe& s) { from_sorted_views(views_of(k), s); }},
      {"dict", [](const auto& k, const StopProbe& s) { DictIndex::build_with_block(views_of(k), 256, BuildContext(s, on_this_thread)); }},
      // Wide blocks: a shard holds four times the keys of a narrow one's.
      {"dict 1024", [](const auto& k, const StopProbe& s) { DictIndex::build_with_block(views_of(k), 1024, BuildContext(s, on_this_thread)); }},
      {"perfect", [](const auto& k, const StopProbe& s) { PerfectHashIndex::build_borrowed(views_of(k), true, BuildContext(s, on_this_thread)); }},
      {"compact", [](const auto& k, const StopProbe& s) { CompactHashIndex::build(views_of(k), BuildContext(s, on_this_thread)); }},
      {"closed", [](const auto& k, const StopProbe& s) { ClosedHashIndex::build(views_of(k), BuildContext(s, on_this_thread)); }},
      {"hashed dict",
       [](const auto& k, const StopProbe& s) {
         // The dictionary is built on a thread of its own: its work is not
         // the hashed build's.
         std::shared_ptr<const DictIndex> dict;
         std::thread([&] { dict = std::make_shared<const DictIndex>(DictIndex::build_with_block(views_of(k), 64, BuildContext::unstoppable())); })
             .join();
         HashedDictIndex::from_shared_dict(dict, 8, BuildContext(s, on_this_thread));
       }},
      {"double array", [](const auto& k, const StopProbe& s) { DoubleArrayIndex::build(views_of(k), BuildContext(s, on_this_thread)); }, false},
      {"planner",
       [](const auto& k, const StopProbe& s) { estimate::plan_for(views_of(k), Needs{}, Objective{}, BuildContext(s, on_this_thread)); }},
  };
  return all;
}

std::uint64_t work_of(const std::vector<std::string>& keys) {
  std::uint64_t bytes = 0;
  for (const std::string& k : keys) bytes += k.size() + 1;
  return bytes;
}

TEST(BuildWork, EveryBuildAsksWithinAFewMegabytesOfWork) {
  // The double array's long keys: as many as its slots hold.
  const std::vector<std::string> few_long(long_keys().begin(), long_keys().begin() + 96);
  for (const Build& b : builds()) {
    for (const auto* keys : {&short_keys(), b.long_keys ? &long_keys() : &few_long}) {
      SCOPED_TRACE(std::string(b.name) + ((*keys)[0].size() > 100 ? " long keys" : " short keys"));
      WorkProbe probe;
      b.run(*keys, probe.get());
      EXPECT_LE(probe.most(), MOST_BETWEEN_ASKS);
      // Every key's bytes are read at least once: a build that charged a
      // step by its count of keys would ask far less often.
      EXPECT_GE(probe.asks(), work_of(*keys) / MOST_BETWEEN_ASKS);
    }
  }
}

TEST(BuildWork, AYesPartWayEndsABuildOfLongKeysAtOnce) {
  const std::vector<std::string> few_long(long_keys().begin(), long_keys().begin() + 96);
  for (const Build& b : builds()) {
    SCOPED_TRACE(b.name);
    const std::vector<std::string>& keys = b.long_keys ? long_keys() : few_long;
    WorkProbe whole;
    b.run(keys, whole.get());
    WorkProbe cut(whole.asks() / 2);
    bool stopped = false;
    try {
      b.run(keys, cut.get());
    } catch (const IndexError& e) {
      stopped = e.kind() == IndexError::Kind::Io && e.io_kind_value() == IoKind::Interrupted;
    }
    EXPECT_TRUE(stopped);
    // Each thread asks once more at most, after a budget of work: nothing
    // like the half of the build still to do.
    EXPECT_LT(cut.after_yes(), whole.total() / 4);
  }
}

TEST(BuildWork, TheSortedRoadChargesShortKeysTheirBytes) {
  // Short keys take the FST builder's plain loops, which charge nothing of
  // their own: some 13 MB of them must still be asked about every few.
  const std::vector<std::string> keys = random_keys(1'000'000, 12, 3);
  WorkProbe probe;
  from_sorted_views(views_of(keys), probe.get());
  EXPECT_LE(probe.most(), MOST_BETWEEN_ASKS);
  EXPECT_GE(probe.asks(), work_of(keys) / MOST_BETWEEN_ASKS);
}

// ---- steps that charge their own work ----
//
// A step that asked by its count of keys (or of shards) would ask about as
// often over a few thousand 64 KiB keys as over a few thousand short ones.
// Each step below reads at least `least` units (bytes and items), which it
// must charge: with a meter asking about once a budget, it asks at least
// least / (2 * BUDGET) times, beside whatever else the same call asks.

std::uint64_t least_asks(std::uint64_t least) { return least / (2 * Pacer::BUDGET); }

std::vector<std::string_view> sorted_views(const std::vector<std::string>& keys) {
  std::vector<std::string_view> v = views_of(keys);
  std::sort(v.begin(), v.end());
  return v;
}

TEST(StepWork, TheDictionaryEncodesShardsByTheirBytes) {
  // The vocabulary made apart: what is counted is the encoding alone, which
  // reads every key's bytes.
  for (const auto* keys : {&short_keys(), &long_keys()}) {
    SCOPED_TRACE((*keys)[0].size());
    const std::vector<std::string_view> sorted = sorted_views(*keys);
    const std::uint64_t block = 256, micro = dict_index::micro_for(block);
    const auto vocabulary = dict_index::train_vocabulary(sorted, block, micro, sorted.size(), BuildContext::unstoppable(4));
    WorkProbe probe;
    dict_index::Layout::from_vocabulary(sorted, block, micro, vocabulary->tables, vocabulary->phrases, {},
                                        BuildContext(probe.get(), on_this_thread, 4));
    EXPECT_LE(probe.most(), MOST_BETWEEN_ASKS);
    EXPECT_GE(probe.asks(), least_asks(work_of(*keys)));
  }
}

TEST(StepWork, TheSuffixCodingOfAWideShardIsChargedByItsBytes) {
  // A shard of wide blocks, collected unmetered: what the meter sees then is
  // the symbol coding alone, over the suffix bytes it is handed.
  for (const auto* keys : {&short_keys(), &long_keys()}) {
    SCOPED_TRACE((*keys)[0].size());
    const std::vector<std::string_view> sorted = sorted_views(*keys);
    const std::uint64_t block = 1024, micro = dict_index::micro_for(block);
    const std::size_t n = std::min<std::size_t>(sorted.size(), dict_index::shard_blocks(block) * block);
    dict_index::Collected collected;
    for (std::size_t b = 0; b < n; b += block)
      dict_index::collect_block(collected, std::span(sorted).subspan(b, std::min<std::size_t>(block, n - b)), micro);
    const std::vector<fsst::Bytes> sample{fsst::Bytes(collected.raw.data(), std::min<std::size_t>(collected.raw.size(), 1 << 20))};
    const fsst::Table table = fsst::Table::train_to(sample, fsst::MAX_SYMBOLS, nothing_to_stop);
    WorkProbe probe;
    const StopProbe asked = probe.get();
    {
      Pacer meter(asked);
      collected.meter = &meter;
      collected.code_symbols(collected.encoder_for(table));
      collected.meter = nullptr;
    }
    EXPECT_EQ(collected.symbol_ends.size(), collected.entries());
    EXPECT_LE(probe.most(), MOST_BETWEEN_ASKS);
    EXPECT_GE(probe.asks(), least_asks(collected.raw.size() + collected.entries()));
  }
}

TEST(StepWork, ASplitIsSettledByItsSamplesBytes) {
  // Samples that the phrases pay on, so that the split is chosen and the
  // symbols retrained: few long ones and many short ones.
  // Longer than a symbol: only a phrase takes each in one code.
  const std::vector<std::string> phrases{"a phrase longer than any symbol", "and another such phrase here",
                                         "the third of these long phrases"};
  const phrase::Trie trie = phrase::Trie::of(phrases);
  for (const auto& [count, repeats] : {std::pair{200'000, 1}, std::pair{200, 4'000}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> strings(static_cast<std::size_t>(count));
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      for (int r = 0; r < repeats; ++r) strings[i] += phrases[(i + static_cast<std::size_t>(r)) % 3];
      strings[i] += std::to_string(i);
      bytes += strings[i].size() + 1;
    }
    std::vector<fsst::Bytes> samples;
    for (const std::string& s : strings) samples.emplace_back(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    const fsst::Table table = fsst::Table::train_to(samples, 255, nothing_to_stop);
    phrase::Scratch scratch;
    WorkProbe probe;
    StopProbe asked = probe.get();
    {
      Pacer meter(asked);
      EXPECT_TRUE(phrase::settle(samples, table, trie.cells(), phrases.size(), scratch, meter).split);
    }
    EXPECT_LE(probe.most(), MOST_BETWEEN_ASKS);
    // Every sample is read to prepare it, priced plain and for each of at
    // least five candidate splits, and parsed twice more: eight passes.
    EXPECT_GE(probe.asks(), least_asks(8 * bytes));
  }
}

TEST(StepWork, RepeatsOfALongKeyAreSettledByTheirBytes) {
  // Many copies of one 64 KiB key make one group of one hash, whose keys the
  // perfect hash compares byte by byte: a sort of n keys compares at least
  // n - 1 pairs, and dropping the repeats another n - 1, each reading the
  // whole key; hashing reads each once.
  const std::string& key = long_keys()[0];
  const std::vector<std::string> copies(8, key);  // apart in memory
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < 1'000; ++i) keys.push_back(copies[i % copies.size()]);
  const std::uint64_t each = key.size() + 1;
  WorkProbe probe;
  const PerfectHashIndex index = PerfectHashIndex::build_borrowed(keys, true, BuildContext(probe.get(), on_this_thread));
  EXPECT_EQ(index.len(), 1u);
  EXPECT_LE(probe.most(), MOST_BETWEEN_ASKS);
  EXPECT_GE(probe.asks(), least_asks(3 * (keys.size() - 1) * each));
}

TEST(StepWork, AnOverlaysAdditionsAreSortedByTheirBytes) {
  // Long additions that differ only in their last bytes, added in
  // descending order: the sort before the rebuild compares whole keys. The
  // same keys added ascending are merely checked in order; beside that the
  // two compactions rebuild the same keys alike.
  constexpr std::size_t N = 1'000;
  std::vector<std::string> added(N);
  for (std::size_t i = 0; i < N; ++i) {
    added[i] = std::string(64 * 1024 - 8, 'q');
    char tail[9];
    std::snprintf(tail, sizeof tail, "%08zu", N - i);
    added[i] += tail;
  }
  const auto asks_of = [&](bool descending) {
    overlay::Overlay overlay(std::make_shared<const StringIndex>(StringIndex::build(std::vector<std::string_view>{}, BuildContext::unstoppable())));
    for (std::size_t i = 0; i < N; ++i) overlay.add(added[descending ? i : N - 1 - i]);
    std::uint64_t asks = 0;
    const BuildContext counting(
        [&] {
          ++asks;
          return false;
        },
        on_this_thread);
    EXPECT_EQ(overlay.compact(counting).len(), N);
    return asks;
  };
  const std::uint64_t ascending = asks_of(false), descending = asks_of(true);
  EXPECT_GE(descending, ascending + least_asks((N - 1) * added[0].size()));
}

}  // namespace
