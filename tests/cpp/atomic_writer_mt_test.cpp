#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blob.hpp"
#include "output/output.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

// Eight writers saving their own content to `path` five times each: every
// save succeeds, and the file read through `path` is one whole content.
void race(const std::string& path) {
  constexpr int kThreads = 8;
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(1000 + t * 37, static_cast<char>('A' + t)));
  std::vector<int> ok(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          try {
            output::write_atomically_with(path, [&](File& f) {
              BufWriter out(f);
              out.write_all(contents[t]);
              out.flush();
            }, nothing_to_stop);
            ++ok[t];
          } catch (...) {
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], 5);
  std::string final_content = read_file(path);
  bool known = false;
  for (auto& c : contents) known |= c == final_content;
  EXPECT_TRUE(known);
}

}  // namespace

TEST(AtomicWriter, ConcurrentSavesToOneTarget) {
  TempDir dir;
  race(dir / "idx.bin");
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});
}

// Through one symbolic link: each writer replaces the link's target, and
// the link stays.
TEST(AtomicWriter, ConcurrentSavesThroughOneLink) {
  TempDir dir;
  ASSERT_EQ(::symlink("idx.bin", (dir / "link").c_str()), 0);
  race(dir / "link");
  struct stat st;
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"idx.bin", "link"}));
}

// Targets whose names are as long as the directory allows and differ only
// past the point where their scratch names are cut: the writers share one
// shortened stem, and the random part and the exclusive creation keep them
// apart.
TEST(AtomicWriter, ConcurrentSavesSharingAShortenedStem) {
  TempDir dir;
  constexpr int kThreads = 8;
  std::vector<std::string> targets;
  std::set<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    std::string name(static_cast<std::size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX)) - 5, 'n');
    name += static_cast<char>('a' + t);
    name += ".idx";
    names.insert(name);
    targets.push_back(dir / name);
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          try {
            output::write_atomically_with(targets[t], [&](File& f) {
              BufWriter out(f);
              out.write_all(std::string(100 + round, static_cast<char>('A' + t)));
              out.flush();
            }, nothing_to_stop);
          } catch (const IndexError& e) {
            ADD_FAILURE() << e.what();
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(read_file(targets[t]), std::string(104, static_cast<char>('A' + t)));
  EXPECT_EQ(dir.names(), names);
}
