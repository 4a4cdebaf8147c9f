// The side-table sort (hash_engine::sort_pausing) on orders crafted against
// it, against std::sort on the same records: the whole sort's seconds and
// the longest stretch between two of its pauses, which bounds how late a
// loader of such a table answers Ctrl-C.
//
//   side_sort_bench [records]
//
// 10^7 records of two words and an id (a side table's shape) by default, in
// four orders: random, organ pipe (ascending, then descending), ascending
// with the first record moved to the end, and McIlroy's adversary run
// against this sort (each comparison decided, as the sort makes it, the way
// that hurts a median-of-three split most). Median of three runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "hash_engine.hpp"

using namespace quorvale;

namespace {

struct Record {
  std::uint64_t a, b;
  std::uint32_t id;
  bool operator<(const Record& o) const noexcept { return a != o.a ? a < o.a : b != o.b ? b < o.b : id < o.id; }
  bool operator==(const Record&) const = default;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::uint64_t> killer_order(std::size_t n) {
  const std::uint64_t gas = n;
  std::vector<std::uint64_t> val(n, gas);
  std::uint64_t solid = 0;
  std::uint32_t candidate = 0;
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  auto less = [&](std::uint32_t x, std::uint32_t y) {
    if (val[x] == gas && val[y] == gas) val[x == candidate ? x : y] = solid++;
    if (val[x] == gas) candidate = x;
    else if (val[y] == gas) candidate = y;
    return val[x] < val[y];
  };
  hash_engine::sort_pausing(ids, less, no_pause);
  for (std::uint64_t& v : val)
    if (v == gas) v = solid++;
  return val;
}

std::vector<Record> records_in(const std::string& order, std::size_t n) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> a(n);
  if (order == "adversary") {
    a = killer_order(n);
  } else {
    for (std::size_t i = 0; i < n; ++i) a[i] = i;
    if (order == "random") std::shuffle(a.begin(), a.end(), rng);
    if (order == "organ pipe")
      for (std::size_t i = 0; i < n; ++i) a[i] = std::min(i, n - 1 - i);
    if (order == "first at the end") std::rotate(a.begin(), a.begin() + 1, a.end());
  }
  std::vector<Record> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = {a[i], rng(), static_cast<std::uint32_t>(i)};
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  std::printf("%-18s %10s %12s %14s %12s %8s\n", "order", "records", "sort s", "longest gap s", "std::sort s",
              "ratio");
  for (const std::string order : {"random", "organ pipe", "first at the end", "adversary"}) {
    const std::vector<Record> input = records_in(order, n);
    std::vector<double> ours, gaps, peer;
    for (int run = 0; run < 3; ++run) {
      std::vector<Record> v = input;
      double last = now(), gap = 0;
      auto hook = [&] {
        const double t = now();
        gap = std::max(gap, t - last);
        last = t;
      };
      const double start = now();
      hash_engine::sort_pausing(v, std::less<>(), Pause(hook));
      const double end = now();
      gaps.push_back(std::max(gap, end - last));
      ours.push_back(end - start);
      std::vector<Record> w = input;
      const double s2 = now();
      std::sort(w.begin(), w.end());
      peer.push_back(now() - s2);
      if (v != w) {
        std::fprintf(stderr, "%s: the sorts disagree\n", order.c_str());
        return 1;
      }
    }
    std::printf("%-18s %10zu %12.3f %14.4f %12.3f %8.2f\n", order.c_str(), n, median(ours), median(gaps),
                median(peer), median(ours) / median(peer));
  }
}
