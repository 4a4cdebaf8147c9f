// A thread ended from outside in the middle of a long call (pthread_exit, as
// CPython ends a thread that takes the interpreter back during its shutdown:
// from a look at the signals, or from the Python code of a key source)
// leaves through every frame of the call. The cleanups run, no catch-all
// keeps the unwind and no noexcept frame turns it into an abort: the rest of
// the process goes on, and a file build leaves nothing beside its target.
// Each call runs on a thread of its own, which is ended at one of its own
// asks (the workers' asks go on) or as it takes one of its keys.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compact_hash/compact_hash.hpp"
#include "dict_index/dict_index.hpp"
#include "error.hpp"
#include "estimate.hpp"
#include "perfect_hash.hpp"
#include "string_index.hpp"
#include "string_sort.hpp"

using namespace quorvale;

namespace {

const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> k;
    for (std::uint64_t i = 0; i < 60'000; ++i) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%llx-%llu", static_cast<unsigned long long>(i * 0x9E3779B97FULL & 0xFFFFFFFFFFULL),
                    static_cast<unsigned long long>(i));
      k.emplace_back(buf);
    }
    return k;
  }();
  return all;
}

const std::vector<std::string>& sorted_keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> k = keys();
    std::sort(k.begin(), k.end());
    return k;
  }();
  return all;
}

std::vector<std::string_view> views() { return {keys().begin(), keys().end()}; }

// Where the thread that runs a call is ended: at its `at`-th ask (or key).
struct Exit {
  pthread_t thread{};
  std::uint64_t at = UINT64_MAX;
  std::uint64_t seen = 0;  // the asks (or keys) of that thread so far
  void pass() {
    if (!pthread_equal(pthread_self(), thread)) return;
    if (seen++ == at) pthread_exit(nullptr);
  }
};

class Keys final : public KeySource {
 public:
  Keys(const std::vector<std::string>& keys, Exit* exit) : keys_(keys), exit_(exit) {}
  bool next(std::string_view& key) override {
    if (exit_) exit_->pass();
    if (i_ == keys_.size()) return false;
    key = keys_[i_++];
    return true;
  }

 private:
  const std::vector<std::string>& keys_;
  Exit* exit_;
  std::size_t i_ = 0;
};

struct Call {
  const char* name;
  bool takes_keys;  // from a key source: ended as it takes a key too
  std::function<void(const StopProbe&, Exit*, const std::string& path)> run;
};

BuildContext with(const StopProbe& stop, std::size_t threads) { return BuildContext(stop, on_this_thread, threads); }

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"dictionary, one thread", false,
       [](const StopProbe& s, Exit*, const std::string&) { DictIndex::build_with_block(views(), 256, with(s, 1)); }},
      {"dictionary", false,
       [](const StopProbe& s, Exit*, const std::string&) { DictIndex::build_with_block(views(), 256, with(s, 4)); }},
      {"string index, one thread", false,
       [](const StopProbe& s, Exit*, const std::string&) { StringIndex::build(views(), with(s, 1)); }},
      {"perfect hash", false,
       [](const StopProbe& s, Exit*, const std::string&) { PerfectHashIndex::build_borrowed(views(), true, with(s, 4)); }},
      {"string sort, one thread", false,
       [](const StopProbe& s, Exit*, const std::string&) {
         std::vector<std::string_view> v = views();
         sort_distinct(v, with(s, 1));
       }},
      {"planner", false,
       [](const StopProbe& s, Exit*, const std::string&) {
         estimate::plan_for(views(), Needs{}, Objective{}, with(s, 4));
       }},
      {"string index from sorted keys", true,
       [](const StopProbe& s, Exit* e, const std::string&) {
         Keys k(sorted_keys(), e);
         StringIndex::from_sorted(k, s);
       }},
      {"string index from sorted keys into a file", false,
       [](const StopProbe& s, Exit* e, const std::string& path) {
         Keys k(sorted_keys(), e);
         StringIndex::build_sorted_to_file(k, path, s);
       }},
      {"string index into a file", true,
       [](const StopProbe& s, Exit* e, const std::string& path) {
         Keys k(keys(), e);
         StringIndex::build_to_file(k, path, std::size_t{1} << 18, with(s, 4));
       }},
      {"perfect hash into a file", true,
       [](const StopProbe& s, Exit* e, const std::string& path) {
         PerfectHashIndex::build_to_file([e] { return std::make_unique<Keys>(keys(), e); }, path, true, with(s, 4));
       }},
      {"compact hash into a file", true,
       [](const StopProbe& s, Exit* e, const std::string& path) {
         Keys k(keys(), e);
         CompactHashIndex::build_to_file(k, path, 8, with(s, 4));
       }},
      {"dictionary into a file", true,
       [](const StopProbe& s, Exit* e, const std::string& path) {
         Keys k(keys(), e);
         DictIndex::build_to_file_runs(k, path, 256, with(s, 4), std::size_t{1} << 18);
       }},
  };
  return all;
}

struct Outcome {
  bool returned = false;  // the call came back: the thread was not ended in it
  bool unwound = false;   // the frame of the thread's function was cleaned up
  std::uint64_t seen = 0;
};

struct Run {
  const Call* call;
  Exit exit;
  bool by_keys;  // ended as it takes a key, else at an ask
  std::string path;
  Outcome outcome;
};

struct Unwound {
  Run& run;
  ~Unwound() {
    run.outcome.unwound = true;
    run.outcome.seen = run.exit.seen;
  }
};

void* thread_main(void* arg) {
  Run& r = *static_cast<Run*>(arg);
  r.exit.thread = pthread_self();
  Unwound unwound{r};
  Exit* e = &r.exit;
  const StopProbe probe = [e, by_keys = r.by_keys] {
    if (!by_keys) e->pass();
    return false;
  };
  r.call->run(probe, r.by_keys ? e : nullptr, r.path);
  r.outcome.returned = true;
  return nullptr;
}

Outcome run_on_a_thread(const Call& call, bool by_keys, std::uint64_t at, const std::string& path) {
  Run r{&call, Exit{}, by_keys, path, {}};
  r.exit.at = at;
  pthread_t t;
  if (pthread_create(&t, nullptr, thread_main, &r) != 0) ADD_FAILURE() << "no thread";
  pthread_join(t, nullptr);
  return r.outcome;
}

// One test a call, so that the calls run side by side (each takes seconds,
// minutes under ThreadSanitizer).
class ThreadExit : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ThreadExit, ACallLeavesByTheForcedUnwindAndCleansUp) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("thread_exit_" + std::to_string(::getpid()));
  const Call& call = calls()[GetParam()];
  for (const bool by_keys : {false, true}) {
    if (by_keys && !call.takes_keys) continue;
    SCOPED_TRACE(std::string(call.name) + (by_keys ? ", at a key" : ", at an ask"));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "out.idx").string();
    const Outcome whole = run_on_a_thread(call, by_keys, UINT64_MAX, path);
    ASSERT_TRUE(whole.returned);
    ASSERT_GE(whole.seen, 1u);
    std::filesystem::remove(path);
    std::vector<std::uint64_t> points;
    const std::uint64_t stride = std::max<std::uint64_t>(1, whole.seen / 16);
    for (std::uint64_t at = 0; at < whole.seen; at += stride) points.push_back(at);
    points.push_back(whole.seen - 1);
    for (const std::uint64_t at : points) {
      SCOPED_TRACE(at);
      const Outcome cut = run_on_a_thread(call, by_keys, at, path);
      EXPECT_FALSE(cut.returned);
      EXPECT_TRUE(cut.unwound);
      EXPECT_EQ(cut.seen, at + 1);
      EXPECT_TRUE(std::filesystem::is_empty(dir));  // neither the target nor anything made for it
    }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(EveryCall, ThreadExit, ::testing::Range<std::size_t>(0, calls().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (const char c : std::string_view(calls()[info.param].name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             else if (c == ' ') name += '_';
                           return name;
                         });

}  // namespace
