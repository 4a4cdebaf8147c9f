// Map builds on several threads at once: the builders share the memory of
// their suffix tables, which must come to each build clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fst/builder.hpp"

namespace fst = quorvale::fst;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes built(const std::vector<std::string>& keys, std::optional<std::uint64_t> bound) {
  fst::MemorySink sink;
  fst::MapBuilder b(sink);
  if (bound) b.expect(*bound);
  for (std::size_t i = 0; i < keys.size(); ++i) b.insert(keys[i], i);
  b.finish();
  return sink.take();
}

TEST(FstBuilderMt, BuildsAtOnceWriteWhatBuildsAloneWrite) {
  // Builds large enough to take the whole table, four at a time, each
  // thread over key sets of its own, again and again, with and without a
  // bound: each writes the bytes the same build wrote alone.
  std::mt19937_64 rng(41);
  std::vector<std::vector<std::string>> sets;
  for (int t = 0; t < 8; ++t) {
    std::vector<std::string> keys;
    for (int i = 0; i < 1500 + 500 * t; ++i) {
      std::string k(6 + rng() % 9, ' ');
      for (char& c : k) c = static_cast<char>('a' + rng() % 10);
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    sets.push_back(keys);
  }
  std::vector<Bytes> alone;
  for (const auto& keys : sets) alone.push_back(built(keys, std::nullopt));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + 3 * round) % sets.size();
        const auto bound = round % 2 ? std::optional<std::uint64_t>(std::uint64_t{1} << 30) : std::nullopt;
        if (built(sets[i], bound) != alone[i]) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
