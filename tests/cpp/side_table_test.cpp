// How the four hash kinds take a blob's side table in: a table in the order
// the writers use is kept as it is, one out of order still loads, sorted,
// with the same answers, and the pause is called through a long copy and
// sort and can end the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "closed_hash.hpp"
#include "colliding_keys.hpp"
#include "compact_hash/compact_hash.hpp"
#include "hash_engine.hpp"
#include "hashed_dict.hpp"
#include "hashed_dict_fixtures.hpp"
#include "perfect_hash.hpp"

using namespace quorvale;
using Bytes = std::vector<unsigned char>;

namespace {

struct Stop {};

// The side records at the end of a blob (`count` of `stride` bytes), in
// reverse order, the blob resealed.
Bytes reversed_side(Bytes b, std::size_t count, std::size_t stride, const blob::Frame& frame) {
  const std::size_t at = b.size() - count * stride;
  for (std::size_t i = 0, j = count - 1; i < j; ++i, --j)
    std::swap_ranges(b.begin() + at + i * stride, b.begin() + at + (i + 1) * stride, b.begin() + at + j * stride);
  frame.seal_blob(b);
  return b;
}

std::vector<hash::HashPair> pairs_with_groups(std::size_t n) {
  std::vector<hash::HashPair> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = {fin(0x1000 + 2 * i), fin(0x1001 + 2 * i)};
  // Groups of one first word: each sends all but one pair to the side table.
  for (std::size_t i = 10; i < n; i += 7) p[i].first = p[i % 5].first;
  return p;
}

// McIlroy's adversary against sort_pausing: values are handed out lazily as
// the sort compares items, each comparison going the way that hurts a
// median-of-three quicksort most. The values it settles on are a fixed input
// that drives the sort the same way every time.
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

}  // namespace

TEST(SideTable, SortPausingOrdersAsStdSort) {
  std::mt19937_64 rng(5);
  for (std::size_t n : {0, 1, 65'535, 65'536, 65'537, 300'001}) {
    // Ascending, descending, few values, all one value, up then down.
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<std::uint64_t> v(n);
      for (std::size_t i = 0; i < n; ++i)
        v[i] = std::array<std::uint64_t, 5>{i, n - i, rng() % 1000, 7, std::min(i, n - i)}[shape];
      std::vector<std::uint64_t> want = v;
      std::sort(want.begin(), want.end());
      std::size_t pauses = 0;
      auto hook = [&] { ++pauses; };
      hash_engine::sort_pausing(v, std::less<>(), Pause(hook));
      EXPECT_EQ(v, want) << n << " items, shape " << shape;
      // No step between two pauses does more than a range of 65,536 items.
      EXPECT_GE(pauses, n / 65'536) << n;
    }
  }
}

TEST(SideTable, SortPausingBoundsTheWorkBetweenPausesWhateverTheOrder) {
  // Orders that defeat a median-of-three split: the longest stretch of
  // comparisons between two pauses stays within two pacer strides (a split's
  // scans and the heap's making included), and the killer order, split
  // about two items at a time, ends in the heap sort (of 262,068 items) with
  // the whole sort's comparisons within a small multiple of n log n.
  constexpr std::size_t N = std::size_t{1} << 18;
  std::vector<std::uint64_t> organ(N), rotated(N);
  for (std::size_t i = 0; i < N; ++i) {
    organ[i] = std::min(i, N - 1 - i);
    rotated[i] = (i + 1) % N;  // ascending, the first item moved to the end
  }
  const std::pair<const char*, std::vector<std::uint64_t>> orders[] = {
      {"organ pipe", organ}, {"rotated", rotated}, {"median-of-three killer", killer_order(N)}};
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    std::vector<std::uint64_t> v = order;
    std::uint64_t since = 0, most = 0, total = 0;
    auto less = [&](std::uint64_t x, std::uint64_t y) {
      ++since;
      if (++total > 8 * N * 18) throw std::runtime_error("quadratic");
      return x < y;
    };
    auto hook = [&] {
      most = std::max(most, since);
      since = 0;
    };
    hash_engine::sort_pausing(v, less, Pause(hook));
    most = std::max(most, since);
    std::vector<std::uint64_t> want = order;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(v, want);
    EXPECT_LE(most, 2 * Pacer::EVERY);
  }
}

TEST(SideTable, OutOfOrderTablesLoadSortedWithTheSameAnswers) {
  // Per kind: the blob as written, the same with its side table reversed
  // (resealed), and the load. The reversed one loads to the same index: its
  // blob comes out byte for byte as written.
  struct Case {
    const char* kind;
    Bytes blob;
    std::size_t count, stride;
    const blob::Frame* frame;
    std::function<Bytes(const Bytes&, const Pause&)> reload;  // load, then to_bytes
  };
  std::vector<Case> cases;
  {
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back(std::string("key-").append(std::to_string(i)));
    for (unsigned f = 0; f < 3; ++f)
      for (const std::string& k : colliding::keys(3, f)) keys.push_back(k);
    std::vector<std::string_view> views(keys.begin(), keys.end());
    const PerfectHashIndex idx = PerfectHashIndex::build_with(views, true, BuildContext::unstoppable());
    ASSERT_EQ(idx.side().size(), 6u);
    cases.push_back({"perfect", idx.to_bytes(), 6, 12, &perfect_hash::FRAME, [](const Bytes& b, const Pause& p) {
                       const PerfectHashIndex x = PerfectHashIndex::from_bytes(b, p);
                       EXPECT_TRUE(std::is_sorted(x.side().begin(), x.side().end()));
                       return x.to_bytes();
                     }});
  }
  const std::vector<hash::HashPair> pairs = pairs_with_groups(400);
  {
    const ClosedHashIndex idx = ClosedHashIndex::build_from_pairs(pairs, BuildContext::unstoppable());
    ASSERT_GT(idx.side().size(), 40u);
    cases.push_back({"closed", idx.to_bytes(), idx.side().size(), compact_hash::SIDE_RECORD, &closed_hash::FRAME,
                     [](const Bytes& b, const Pause& p) { return ClosedHashIndex::from_bytes(b, p).to_bytes(); }});
  }
  {
    const CompactHashIndex idx = CompactHashIndex::build_from_pairs(pairs, 12, BuildContext::unstoppable());
    cases.push_back({"compact", idx.to_bytes(), idx.side().size(), compact_hash::SIDE_RECORD, &compact_hash::FRAME,
                     [](const Bytes& b, const Pause& p) { return CompactHashIndex::from_bytes(b, p).to_bytes(); }});
  }
  {
    std::vector<std::string> keys;
    for (int i = 0; i < 400; ++i) keys.push_back(std::string("k").append(std::to_string(100000 + i)));
    const HashedDictIndex idx = HashedDictIndex::from_pairs(hdfix::dict_of(keys), pairs, 9, BuildContext::unstoppable(1));
    cases.push_back({"dict", idx.to_bytes(), idx.side().size(), 24, &hashed_dict::FRAME,
                     [](const Bytes& b, const Pause& p) { return HashedDictIndex::from_bytes(b, p).to_bytes(); }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Bytes reversed = reversed_side(c.blob, c.count, c.stride, *c.frame);
    ASSERT_NE(reversed, c.blob);
    EXPECT_EQ(c.reload(c.blob, no_pause), c.blob);
    EXPECT_EQ(c.reload(reversed, no_pause), c.blob);
  }
}

TEST(SideTable, ALongTakeInPausesAndStops) {
  // A compact-hash blob of 300,000 side records, out of order: the pause is
  // called while they are copied and sorted, and its exception ends the load.
  std::vector<hash::HashPair> pairs = pairs_with_groups(300'010);
  for (std::size_t i = 10; i < pairs.size(); ++i) pairs[i].first = pairs[i % 10].first;
  const CompactHashIndex idx = CompactHashIndex::build_from_pairs(pairs, 8, BuildContext::unstoppable());
  const std::size_t count = idx.side().size();
  ASSERT_EQ(count, 300'000u);
  const Bytes blob = idx.to_bytes();
  const Bytes reversed = reversed_side(blob, count, compact_hash::SIDE_RECORD, compact_hash::FRAME);
  std::size_t in_order = 0;
  for (const Bytes* b : {&blob, &reversed}) {
    std::size_t pauses = 0;
    auto count_them = [&] { ++pauses; };
    EXPECT_EQ(CompactHashIndex::from_bytes(*b, Pause(count_them)).to_bytes(), blob);
    // The ids' check and the copy, a pause each 16,384 records; out of
    // order, the sort's as well.
    if (b == &blob) {
      in_order = pauses;
      EXPECT_GE(pauses, 2 * (count / 16'384));
    } else {
      EXPECT_GE(pauses, in_order + count / 65'536);
    }
    std::size_t left = pauses - 1;
    auto stop_late = [&] {
      if (left-- == 0) throw Stop{};
    };
    EXPECT_THROW(CompactHashIndex::from_bytes(*b, Pause(stop_late)), Stop);
  }
}
