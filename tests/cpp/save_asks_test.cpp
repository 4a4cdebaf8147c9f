// A save whose header carries a checksum of its payload goes over the
// payload once before writing a byte of it: that pass asks the save's stop
// as the writing does, every 16 MiB, so a long save is never deaf.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "compact_hash/compact_hash.hpp"
#include "dict_index/dict_index.hpp"
#include "error.hpp"
#include "hash.hpp"
#include "overlay.hpp"
#include "perfect_hash.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Keys of 64 KiB, about `total` bytes of them; random bytes so that a
// dictionary's blocks stay about as long.
std::vector<std::string> long_keys(std::uint64_t total) {
  std::mt19937_64 rng(7);
  std::vector<std::string> keys(static_cast<std::size_t>(total / (64 * 1024)));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string& k = keys[i];
    k = std::to_string(i) + ":";
    while (k.size() < 64 * 1024) k.push_back(static_cast<char>('a' + rng() % 26));
  }
  return keys;
}

// Counts the asks made while the save's new file exists and holds no byte
// yet: those of the pass ahead of the writing. The file has no name until
// its commit: it is found among this process's descriptors, a file of the
// directory no longer (or not yet) linked.
class AsksBeforeWriting {
 public:
  explicit AsksBeforeWriting(const TempDir& dir) : dir_(dir) {}
  void ask() {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
      if (ec || to.rfind(dir_.path().string() + "/", 0) != 0 || !to.ends_with(" (deleted)")) continue;
      struct stat st;
      if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ++count_;
    }
  }
  int count() const noexcept { return count_; }

 private:
  const TempDir& dir_;
  int count_ = 0;
};

// Saves through a stop probe that never says yes.
template <class Index>
int asks_before_writing(const Index& index) {
  TempDir dir;
  AsksBeforeWriting asks(dir);
  const StopProbe stop = [&] {
    asks.ask();
    return false;
  };
  if constexpr (std::is_same_v<Index, overlay::Overlay>) {
    index.save(dir / "idx", stop);
  } else {
    blob::save_blob(dir / "idx", index, stop);
  }
  return asks.count();
}

}  // namespace

TEST(SaveAsks, TheChecksumPassAsksAsTheWritingDoes) {
  const std::vector<std::string> keys = long_keys(72 * MiB);
  std::vector<std::string_view> views(keys.begin(), keys.end());

  // The arena, 72 MiB: four asks at least (16, 32, 48, 64 MiB).
  const auto perfect =
      std::make_shared<const PerfectHashIndex>(PerfectHashIndex::build_with(views, false, BuildContext::unstoppable()));
  EXPECT_GE(asks_before_writing(*perfect), 4);

  // The block data, the keys' letters coded in 5 bits or so.
  const DictIndex dict = DictIndex::build_with_block(keys, 16, BuildContext::unstoppable());
  ASSERT_GE(dict.serialized_len(), 40 * MiB);
  EXPECT_GE(asks_before_writing(dict), 2);

  // The fingerprint table, 8 bytes a key.
  std::mt19937_64 rng(3);
  std::vector<hash::HashPair> pairs(5'000'000);
  for (auto& p : pairs) p = {rng(), rng()};
  const CompactHashIndex compact = CompactHashIndex::build_from_pairs(std::move(pairs), 64, BuildContext::unstoppable());
  EXPECT_GE(asks_before_writing(compact), 2);

  // An overlay writes its base through its own sink.
  EXPECT_GE(asks_before_writing(overlay::Overlay(perfect)), 4);
}

// A yes in that pass ends the save there: the target as it was, nothing
// beside it.
TEST(SaveAsks, AYesInTheChecksumPassEndsTheSave) {
  const std::vector<std::string> keys = long_keys(40 * MiB);
  std::vector<std::string_view> views(keys.begin(), keys.end());
  const PerfectHashIndex perfect = PerfectHashIndex::build_with(views, false, BuildContext::unstoppable());
  TempDir dir;
  write_file(dir / "idx", "old");
  AsksBeforeWriting asks(dir);
  EXPECT_THROW(blob::save_blob(dir / "idx", perfect,
                               [&] {
                                 asks.ask();
                                 return asks.count() > 0;
                               }),
               IndexError);
  EXPECT_EQ(read_file(dir / "idx"), "old");
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx"});
}
