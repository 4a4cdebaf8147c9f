// Every in-memory build asks its stop probe all along: a yes at its first
// ask or part way ends it with IndexError (Io, Interrupted), on whatever
// thread the ask came, and leaves nothing half made behind (the sanitizer
// builds run these too). A write asked to stop after its flush leaves the
// target as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "blob.hpp"
#include "closed_hash.hpp"
#include "compact_hash/compact_hash.hpp"
#include "dict_index/dict_index.hpp"
#include "double_array.hpp"
#include "error.hpp"
#include "extsort/extsort.hpp"
#include "hash_engine.hpp"
#include "perfect_hash.hpp"
#include "string_index.hpp"
#include "string_sort.hpp"

using namespace quorvale;

namespace {

// Enough keys that the sorts and the hash share their work out.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> k;
    for (std::uint64_t i = 0; i < 200'000; ++i) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(i * 0x9E3779B97FULL & 0xFFFFFFFFFFULL));
      k.emplace_back(buf);
    }
    return k;
  }();
  return all;
}

std::vector<std::string_view> views() { return {keys().begin(), keys().end()}; }

// A probe that counts its asks and answers yes from the ask after `no_for`.
struct Probe {
  std::atomic<std::uint64_t> asks{0};
  std::uint64_t no_for = UINT64_MAX;
  StopProbe get() {
    return [this] { return asks.fetch_add(1, std::memory_order_relaxed) >= no_for; };
  }
};

bool interrupted(const std::function<void(const StopProbe&)>& build, std::uint64_t no_for) {
  Probe p;
  p.no_for = no_for;
  try {
    build(p.get());
  } catch (const IndexError& e) {
    return e.kind() == IndexError::Kind::Io && e.io_kind_value() == IoKind::Interrupted;
  }
  return false;
}

struct Build {
  const char* name;
  std::function<void(const StopProbe&)> run;
};

const std::vector<Build>& builds() {
  static const std::vector<Build> all = {
      {"perfect hash", [](const StopProbe& s) { PerfectHashIndex::build_borrowed(views(), true, BuildContext(s, on_this_thread)); }},
      {"closed hash", [](const StopProbe& s) { ClosedHashIndex::build_from_pairs(hash_engine::hash_keys(views(), BuildContext::unstoppable()), BuildContext(s, on_this_thread)); }},
      {"compact hash",
       [](const StopProbe& s) { CompactHashIndex::build_from_pairs(hash_engine::hash_keys(views(), BuildContext::unstoppable()), 8, BuildContext(s, on_this_thread)); }},
      {"dictionary", [](const StopProbe& s) { DictIndex::build_with_block(views(), 256, BuildContext(s, on_this_thread)); }},
      {"string index", [](const StopProbe& s) { StringIndex::build(views(), BuildContext(s, on_this_thread)); }},
      {"double array", [](const StopProbe& s) { DoubleArrayIndex::build(views(), BuildContext(s, on_this_thread)); }},
      {"string sort",
       [](const StopProbe& s) {
         std::vector<std::string_view> v = views();
         sort_distinct(v, BuildContext(s, on_this_thread));
       }},
      {"run sort",
       [](const StopProbe& s) {
         extsort::Run run(std::size_t{1} << 26);
         for (const std::string& k : keys()) run.push(k);
         try {
           run.sorted(s);
         } catch (...) {
           EXPECT_TRUE(run.empty());  // the sort's working memory is no run
           throw;
         }
       }},
  };
  return all;
}

TEST(BuildStop, EveryBuildAsksAllAlongAndStopsAtAYes) {
  for (const Build& b : builds()) {
    SCOPED_TRACE(b.name);
    Probe counting;
    b.run(counting.get());
    const std::uint64_t asks = counting.asks.load();
    // Asked more than once: between the steps of the work, not only before it.
    ASSERT_GE(asks, 3u);
    for (const std::uint64_t no_for : {std::uint64_t{0}, asks / 3}) {
      SCOPED_TRACE(no_for);
      EXPECT_TRUE(interrupted(b.run, no_for));
    }
  }
}

TEST(BuildStop, AWriteToldToStopAfterItsFlushKeepsTheTarget) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("build_stop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string target = (dir / "o.idx").string();
  std::ofstream(target) << "old";
  bool flushed = false;
  const StopProbe stop = [&] { return flushed; };
  try {
    output::write_atomically_with(
        target,
        [&](File& file) {
          file.write_all(std::string_view("new"));
          flushed = true;
        },
        stop);
    ADD_FAILURE() << "the write went through";
  } catch (const IndexError& e) {
    EXPECT_EQ(e.io_kind_value(), IoKind::Interrupted);
  }
  std::string kept;
  std::ifstream(target) >> kept;
  EXPECT_EQ(kept, "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
