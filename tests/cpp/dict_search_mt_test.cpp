// Threads searching one dictionary while others derive its route words:
// every search agrees with the keys whether it met the words or not, and
// every caller of route_microblocks gets the one table derived.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "dict_index/layout.hpp"
#include "dict_fixtures.hpp"
#include "dict_search_util.hpp"
#include "threads.hpp"

using namespace quorvale;

TEST(DictSearchMt, SearchesAgreeWhileRouteWordsAreDerived) {
  dictfix::Layout layout;
  layout.keys = dictfix::random_keys(4000, 41, "abcdefgh", 14);
  layout.block = 64;
  layout.micro = 8;
  layout.codecs = {dictfix::Symbols{{"ab", "cd", "efgh", "a"}}};
  const auto blob = dictfix::write(layout).blob;
  const auto& keys = layout.keys;
  const auto queries = dictsearch::queries_around(keys, false, 3);
  for (int round = 0; round < 3; ++round) {
    const dict_index::Layout d = dictsearch::load(blob);
    std::atomic<std::uint64_t> wrong{0};
    std::vector<const std::uint64_t*> tables(8, nullptr);
    run_workers(8, [&](std::size_t worker) {
      if (worker % 2 == 1) tables[worker] = d.route_microblocks().data();
      std::vector<std::string_view> batch;
      for (std::size_t i = worker; i < queries.size(); i += 3) {
        const auto want = dictsearch::brute(keys, queries[i]);
        if (d.locate_query(queries[i]) != want) wrong.fetch_add(1);
        batch.push_back(queries[i]);
      }
      const auto ids = d.ids_of(batch, no_pause);
      for (std::size_t k = 0; k < batch.size(); ++k) {
        const auto want = dictsearch::brute(keys, std::string(batch[k]));
        if (ids[k] != (want.found ? std::optional<std::uint64_t>(want.rank) : std::nullopt)) wrong.fetch_add(1);
      }
      if (worker % 2 == 0) tables[worker] = d.route_microblocks().data();
    });
    EXPECT_EQ(wrong.load(), 0u);
    for (const auto* t : tables) EXPECT_EQ(t, tables[0]) << "one table for every caller";
  }
}

TEST(DictSearchMt, FreshIndexSearchedFromManyThreads) {
  // Threads whose first searches meet on a fresh index: the chunks of
  // samples a search reaches, all of them (a batch, a tie) and the tie
  // resolver are each derived once while other threads search, and every
  // answer is the keys'.
  std::vector<std::string> keys;
  std::mt19937_64 rng(43);
  for (const char* stem : {"one/long/shared/stem/", "two/long/shared/stem/"})
    for (int i = 0; i < 1500; ++i) keys.push_back(stem + std::to_string(rng() % 10000000));
  keys = dictfix::sorted_unique(keys);
  dictfix::Layout layout;
  layout.keys = keys;
  layout.block = 1;
  layout.micro = 1;
  const auto blob = dictfix::write(layout).blob;
  const auto queries = dictsearch::queries_around(keys, false, 2);
  for (int round = 0; round < 3; ++round) {
    const dict_index::Layout d = dictsearch::load(blob);
    std::atomic<std::uint64_t> wrong{0};
    run_workers(8, [&](std::size_t worker) {
      std::vector<std::string_view> batch;
      for (std::size_t i = worker; i < queries.size(); i += 8) batch.push_back(queries[i]);
      if (worker == static_cast<std::size_t>(round)) {
        const auto ids = d.ids_of(batch, no_pause);
        for (std::size_t k = 0; k < batch.size(); ++k) {
          const auto want = dictsearch::brute(keys, std::string(batch[k]));
          if (ids[k] != (want.found ? std::optional<std::uint64_t>(want.rank) : std::nullopt)) wrong.fetch_add(1);
        }
      }
      for (const std::string_view q : batch)
        if (d.locate_query(q) != dictsearch::brute(keys, std::string(q))) wrong.fetch_add(1);
    });
    EXPECT_EQ(wrong.load(), 0u);
  }
}

namespace {

// Cyrillic words (two bytes a letter) and hyphens, sorted and distinct.
std::vector<std::string> cyrillic_keys(std::size_t n, std::uint64_t seed) {
  std::vector<std::string> keys;
  for (const auto& k : dictfix::random_keys(n, seed, "abcdefgh", 8)) {
    std::string s;
    for (char ch : k)
      s += ch == 'h' ? std::string("-") : dictsearch::utf8_of(0x430 + static_cast<std::uint32_t>(ch - 'a'));
    keys.push_back(s);
  }
  return dictfix::sorted_unique(keys);
}

}  // namespace

TEST(DictSearchMt, FreshCodedIndexSearchedFromManyThreads) {
  // A character-coded index: threads whose searches probe the same heads
  // first spell them back to UTF-8 at once; every answer is the keys', and
  // every head is spelled as one thread alone spells it.
  const std::vector<std::string> keys = cyrillic_keys(3000, 44);
  dictfix::Layout layout;
  layout.keys = keys;
  layout.block = 2;
  layout.micro = 1;
  layout.chars = dictfix::CharCode{false, {'-', 0x430, 0x431, 0x432, 0x433, 0x434, 0x435, 0x436}, {1, 3, 4}};
  const auto blob = dictfix::write(layout).blob;
  const auto queries = dictsearch::queries_around(keys, true, 2);
  const dict_index::Layout alone = dictsearch::load(blob);
  for (int round = 0; round < 3; ++round) {
    const dict_index::Layout d = dictsearch::load(blob);
    std::atomic<std::uint64_t> wrong{0};
    run_workers(8, [&](std::size_t worker) {
      // Every worker walks the queries from its own place.
      for (std::size_t k = 0; k < queries.size(); ++k) {
        const std::string& q = queries[(k + worker * queries.size() / 8) % queries.size()];
        if (d.locate_query(q) != dictsearch::brute(keys, q)) wrong.fetch_add(1);
      }
    });
    EXPECT_EQ(wrong.load(), 0u);
    ASSERT_NE(alone.derived->raw_prefix(alone), nullptr);
    for (std::uint64_t b = 0; b < d.block_count(); ++b)
      EXPECT_EQ(d.derived->raw_sample(d, b), alone.derived->raw_sample(alone, b)) << b;
  }
}

TEST(DictSearchMt, DamagedIndexAnswersAlikeFromEveryThread) {
  // Heads out of order (a damaged blob a load without the walk takes): the
  // first searches of a fresh index, the later ones that meet the tie tries
  // and the raw routing those warm, and searches after the route words, from
  // threads that meet on one fresh index, all give the answers one thread
  // alone gives on a fresh index. The answers may be wrong; they do not
  // change.
  std::mt19937_64 rng(45);
  std::vector<std::string> tied;
  for (const char* stem : {"one/long/shared/stem/", "two/long/shared/stem/"})
    for (int i = 0; i < 400; ++i) tied.push_back(stem + std::to_string(rng() % 10000000));
  std::vector<dictfix::Layout> layouts(2);
  layouts[0].keys = dictfix::sorted_unique(tied);
  layouts[1].keys = cyrillic_keys(1200, 46);
  layouts[1].chars = dictfix::CharCode{false, {'-', 0x430, 0x431, 0x432, 0x433, 0x434, 0x435, 0x436}, {1, 3, 4}};
  for (dictfix::Layout& layout : layouts) {
    layout.block = 2;
    layout.micro = 1;
    const auto queries = dictsearch::queries_around(layout.keys, true, 3);
    // Every 50th key moved 7 places on: heads out of order here and there.
    for (std::size_t i = 0; i + 7 < layout.keys.size(); i += 50) std::swap(layout.keys[i], layout.keys[i + 7]);
    const auto blob = dictfix::write(layout).blob;
    std::vector<dict_index::Search> want;
    {
      const dict_index::Layout fresh = dictsearch::load(blob, false);
      ASSERT_FALSE(fresh.derived->ordered(fresh));
      for (const auto& q : queries) want.push_back(fresh.locate_query(q));
    }
    for (int round = 0; round < 2; ++round) {
      const dict_index::Layout d = dictsearch::load(blob, false);
      std::atomic<std::uint64_t> changed{0};
      run_workers(8, [&](std::size_t worker) {
        // Each worker asks every query three times over, from its own place.
        for (std::size_t k = 0; k < 3 * queries.size(); ++k) {
          const std::size_t i = (k + worker * queries.size() / 8) % queries.size();
          if (d.locate_query(queries[i]) != want[i]) changed.fetch_add(1);
          if (round == 1 && worker == 0 && k == queries.size()) (void)d.route_microblocks();
        }
      });
      EXPECT_EQ(changed.load(), 0u) << "round " << round;
    }
  }
}
