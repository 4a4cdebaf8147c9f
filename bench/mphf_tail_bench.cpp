// The perfect hash's tail, where a build of up to 256 keys spends most of its
// time: every pilot placer this processor runs (the portable one first), on
// the same groups of random keys, in CPU nanoseconds per pilot tried in
// order (the lowest pilot that places a group, plus one; 65536 for a group
// no pilot places), and build_tail as a build calls it, per tail.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVALE_BENCH=ON -DQUORVALE_EXTENSION=OFF
//   cmake --build build/bench --target mphf_tail_bench && build/bench/mphf_tail_bench [keys ...]
//
// Rounds alternate between the placers; the best round of each is printed.
// The placers must agree on every pilot: the run stops if they do not.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "mphf_build.hpp"

using namespace quorvale;
using namespace quorvale::mphf_build;

namespace {

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The tail's groups as build_tail makes them, placed with `place`; the
// pilots (one per group, -1 for a failed group) go to out, and the count of
// pilots tried in order is returned.
std::uint64_t replay(const std::vector<std::uint64_t>& keys, TailPlace place, std::vector<std::int32_t>& out) {
  const std::uint64_t k = keys.size(), m = (25 * k + 23) / 24, P = std::max<std::uint64_t>((2 * k + 12) / 13, 1);
  std::uint64_t tried = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(k);
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::vector<std::uint64_t> ts, lanes;
  for (unsigned a = 0; a < TAIL_ATTEMPTS; ++a) {
    const std::uint64_t seed = splitmix64(TAIL_SEED_BASE + a);
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t t = splitmix64(keys[i] ^ seed);
      pairs[i] = {range(t, P), t};
    }
    std::sort(pairs.begin(), pairs.end());
    groups.clear();
    for (std::size_t i = 0; i < k;) {
      std::size_t j = i + 1;
      while (j < k && pairs[j].first == pairs[i].first) ++j;
      groups.push_back({i, j});
      i = j;
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& x, const auto& y) { return x.second - x.first > y.second - y.first; });
    Map map(m, 0);
    bool placed = true;
    for (const auto& [start, end] : groups) {
      const auto size = static_cast<std::uint32_t>(end - start);
      ts.resize(size);
      lanes.resize(size * TAIL_LANES);
      for (std::uint32_t i = 0; i < size; ++i) ts[i] = pairs[start + i].second;
      const std::int32_t pilot = place(ts.data(), size, m, map.words.data(), lanes.data());
      out.push_back(pilot);
      tried += pilot < 0 ? 0x10000 : static_cast<std::uint64_t>(pilot) + 1;
      if (pilot < 0) {
        placed = false;
        break;
      }
    }
    if (placed) break;
  }
  return tried;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100, 256};
  for (const std::uint64_t k : sizes) {
    if (k == 0 || k > 100000) {
      std::fprintf(stderr, "keys: 1 .. 100000\n");
      return 2;
    }
    const std::size_t sets = static_cast<std::size_t>(std::max<std::uint64_t>(200000 / k, 20));
    std::mt19937_64 gen(k);
    std::vector<std::vector<std::uint64_t>> all(sets, std::vector<std::uint64_t>(static_cast<std::size_t>(k)));
    for (auto& keys : all)
      for (auto& key : keys) key = gen();
    const std::vector<TailPlacer> placers = tail_places((25 * k + 23) / 24);
    std::vector<double> best(placers.size() + 1, 1e300);
    std::vector<std::vector<std::int32_t>> pilots(placers.size());
    std::uint64_t tried = 0;
    for (int round = 0; round < 7; ++round) {
      for (std::size_t p = 0; p < placers.size(); ++p) {
        pilots[p].clear();
        tried = 0;
        const double t0 = cpu_seconds();
        for (const auto& keys : all) tried += replay(keys, placers[p].place, pilots[p]);
        best[p] = std::min(best[p], cpu_seconds() - t0);
        if (pilots[p] != pilots[0]) {
          std::fprintf(stderr, "%llu keys: the %s placer disagrees with the portable one\n",
                       static_cast<unsigned long long>(k), placers[p].name);
          return 1;
        }
      }
      const double t0 = cpu_seconds();
      for (const auto& keys : all) build_tail(keys);
      best.back() = std::min(best.back(), cpu_seconds() - t0);
    }
    std::printf("%6llu keys, %zu tails, %.0f pilots a tail:", static_cast<unsigned long long>(k), sets,
                static_cast<double>(tried) / static_cast<double>(sets));
    for (std::size_t p = 0; p < placers.size(); ++p)
      std::printf("  %s %.3f ns/pilot", placers[p].name, best[p] / static_cast<double>(tried) * 1e9);
    std::printf("  build_tail %.1f us\n", best.back() / static_cast<double>(sets) * 1e6);
  }
}
