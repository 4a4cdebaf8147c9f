// Threads making the first dictionary-matching calls on one index at once:
// one derives the first-character table, the others wait for it, and all
// agree with a single-threaded run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fst_test_util.hpp"
#include "string_index.hpp"

using quorvale::StringIndex;

namespace {

// Runs the first dictionary-matching calls, and also batched lookups, on one index from eight
// threads at once, and compares each thread's answers to a single-threaded run. Answers holds the
// three kinds of result, each in call order, and uses the defaulted equality for the comparison.
// ask fills it, and `from` picks both the text it starts at and which query each text gets. Each
// round builds a fresh index, so the racing calls meet a first-character table that is not yet
// derived.
struct Answers {
  std::vector<std::vector<std::pair<std::string, std::uint64_t>>> common;
  std::vector<std::optional<std::pair<std::string, std::uint64_t>>> longest;
  std::vector<std::vector<quorvale::string_index::Occurrence>> occ;
  bool operator==(const Answers&) const = default;
};

// With from = 1 and 3 texts, the loop asks texts 1, 2, 0 as longest, occurrences, common, so
// threads with different t % 3 run different mixes.
Answers ask(const StringIndex& index, const std::vector<std::string>& texts, std::size_t from) {
  Answers a;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::string& t = texts[(from + k) % texts.size()];
    switch ((from + k) % 3) {
      case 0: a.common.push_back(index.common_prefix(t)); break;
      case 1: a.longest.push_back(index.longest_prefix(t)); break;
      default: a.occ.push_back(index.occurrences(t, quorvale::no_pause)); break;
    }
  }
  return a;
}

TEST(StringIndexThreads, FirstMatchingCallsAgree) {
  const auto keys = fsttest::random_keys(5000, 41, false);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < keys.size(); i += 50) texts.push_back(keys[i] + keys[(i * 7) % keys.size()]);
  constexpr int kThreads = 8;
  // Each expected answer comes from its own index, so deriving the table there cannot affect the
  // round indexes.
  const Answers want[3] = {ask(StringIndex::build(keys, quorvale::BuildContext::unstoppable()), texts, 0), ask(StringIndex::build(keys, quorvale::BuildContext::unstoppable()), texts, 1),
                           ask(StringIndex::build(keys, quorvale::BuildContext::unstoppable()), texts, 2)};
  for (int round = 0; round < 5; ++round) {
    const StringIndex index = StringIndex::build(keys, quorvale::BuildContext::unstoppable());  // table not yet derived
    std::atomic<int> ready{0};
    // int rather than bool: a vector<bool> packs its flags into shared words, and the threads'
    // writes to them would race.
    std::vector<int> ok(kThreads, 0);
    {
      // jthreads join when this block ends, so ok is complete before it is read below.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // A spin barrier: no thread calls ask until all eight have started, so the first calls
          // overlap.
          ready.fetch_add(1);
          while (ready.load() < kThreads) {
          }
          ok[t] = ask(index, texts, t % 3) == want[t % 3];
        });
      }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << "round " << round << " thread " << t;
  }
}

// Batched lookups and cursor batches, as the Python class runs them from
// many threads over one index.
TEST(StringIndexThreads, BatchesAgree) {
  const auto keys = fsttest::random_keys(5000, 43, false);
  const StringIndex index = StringIndex::build(keys, quorvale::BuildContext::unstoppable());
  auto run = [&] {
    std::vector<std::uint64_t> ids(keys.size());
    // Ids are asked in reverse key order, with all ones as the value for a miss.
    index.ids_into(keys.size(), [&](std::size_t i) { return std::string_view(keys[keys.size() - 1 - i]); }, ids.data(),
                   ~std::uint64_t{0});
    std::vector<std::string> walked;
    std::optional<std::string> last;
    for (;;) {
      quorvale::string_index::Batch batch;
      index.batch_after(last, 100, batch, quorvale::no_pause);
      if (batch.empty()) break;
      for (std::size_t i = 0; i < batch.size(); ++i) walked.emplace_back(batch.key(i));
      last = walked.back();
    }
    return std::make_pair(ids, walked);
  };
  const auto want = run();
  std::vector<int> ok(8, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { ok[t] = run() == want; });
  }
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
  // Ties the reference walk to the key list itself, so threads cannot pass by agreeing on a wrong
  // stream.
  EXPECT_EQ(want.second, keys);
}

}  // namespace
