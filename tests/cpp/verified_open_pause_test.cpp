// A verified open of a mapped blob pauses between chunks of its checksums,
// for each kind whose loader reads its own payload checksum: a pause that
// throws ends the open with its own exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dict_index/dict_index.hpp"
#include "string_index.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

struct Stop {};

// 48 keys of 1 MiB that no codec shrinks much: 6 random bits a byte.
std::vector<std::string> long_keys() {
  std::vector<std::string> keys;
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (int k = 0; k < 48; ++k) {
    std::string key(std::size_t{1} << 20, ' ');
    for (char& c : key) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[x >> 58];
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

template <class Index>
void expect_pausing_open(const std::string& path) {
  std::size_t pauses = 0;
  auto counter = [&] { ++pauses; };
  (void)Index::load_mmap_verified(path, Pause(counter));
  EXPECT_GE(pauses, 2u);  // over more than 32 MiB checked 16 MiB at a time
  auto thrower = [] { throw Stop{}; };
  EXPECT_THROW((void)Index::load_mmap_verified(path, Pause(thrower)), Stop);
  pauses = 0;
  (void)Index::load_mmap(path, Pause(counter));  // nothing to check, nothing to pause for
  EXPECT_EQ(pauses, 0u);
}

TEST(VerifiedOpen, PausesThroughTheChecksums) {
  TempDir dir;
  const std::vector<std::string> keys = long_keys();
  {
    SCOPED_TRACE("string index");
    const std::string path = dir / "s.idx";
    StringIndex::build(keys, BuildContext::unstoppable()).save(path, nothing_to_stop);
    expect_pausing_open<StringIndex>(path);
  }
  {
    SCOPED_TRACE("dictionary");
    const std::string path = dir / "d.idx";
    DictIndex::build_with_block(keys, 4, BuildContext::unstoppable()).save(path, nothing_to_stop);
    expect_pausing_open<DictIndex>(path);
  }
}

TEST(VerifiedOpen, TheDictionaryCountsWalkPausesThroughLongKeys) {
  // Blocks of four 1 MiB keys: the walk of the first and the last block
  // decodes six entries of about 1 MiB of codes each, charged a step an
  // entry and each 16 bytes, which passes the 2^14 steps between asks at
  // every entry: six pauses. A walk that charged an entry alone would ask
  // none.
  const DictIndex d = DictIndex::build_with_block(long_keys(), 4, BuildContext::unstoppable());
  std::size_t pauses = 0;
  auto counter = [&] { ++pauses; };
  const Pause counting(counter);
  Pacer meter(counting);
  d.check_counts(meter);
  EXPECT_EQ(pauses, 6u);
  auto thrower = [] { throw Stop{}; };
  const Pause throwing(thrower);
  Pacer stopped(throwing);
  EXPECT_THROW(d.check_counts(stopped), Stop);
}

}  // namespace
