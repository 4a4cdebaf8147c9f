// Eight threads query one index at once and agree with one thread's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "double_array.hpp"

using namespace quorvale;

namespace {

// Defaulted equality compares member by member, so two Answers match only when every id, prefix
// list and occurrence list agrees, text by text.
struct Answers {
  std::vector<std::optional<std::uint32_t>> ids;
  std::vector<std::vector<PrefixMatch>> prefixes;
  std::vector<std::vector<Occurrence>> occurrences;
  bool operator==(const Answers&) const = default;
};

// Each text adds one entry to all three lists, so index i of each list answers texts[i].
Answers ask(const DoubleArrayIndex& idx, const std::vector<std::string>& texts) {
  Answers a;
  for (const std::string& t : texts) {
    a.ids.push_back(idx.id(t));
    a.prefixes.emplace_back();
    idx.common_prefix(t, a.prefixes.back());
    a.occurrences.emplace_back();
    idx.occurrences(t, a.occurrences.back(), no_pause);
  }
  return a;
}

}  // namespace

TEST(DoubleArrayThreads, EightThreadsAgree) {
  std::mt19937_64 rng(21);
  std::set<std::string> keys;
  // The set drops repeats and keeps byte order, so this runs until 2,000 distinct keys of 1 to 7
  // letters from a to e exist.
  while (keys.size() < 2000) {
    std::string k;
    for (int j = 0, n = 1 + static_cast<int>(rng() % 7); j < n; ++j) k += "abcde\xc3\xa9"[rng() % 5];
    keys.insert(k);
  }
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::vector<std::string_view> views(sorted.begin(), sorted.end());
  const DoubleArrayIndex idx = DoubleArrayIndex::build_ranked(views, BuildContext::unstoppable());
  std::vector<std::string> texts;
  for (int i = 0; i < 500; ++i) {
    std::string t;
    // Texts of 0 to 399 bytes mix in x and y, which no key holds.
    for (int j = 0, n = static_cast<int>(rng() % 400); j < n; ++j) t += "abcdexy"[rng() % 7];
    texts.push_back(t);
  }
  const Answers want = ask(idx, texts);
  // A fresh index: the threads' first texts find what it derives on first use.
  const DoubleArrayIndex fresh = DoubleArrayIndex::build_ranked(views, BuildContext::unstoppable());
  std::vector<Answers> got(8);
  {
    // Each jthread joins when this vector is destroyed at the closing brace, so every got entry is
    // written before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { got[t] = ask(fresh, texts); });
  }
  for (const Answers& a : got) EXPECT_TRUE(a == want);
}
