#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blob.hpp"
#include "compact_hash/scratch.hpp"
#include "extsort/extsort.hpp"
#include "output/output.hpp"
#include "perfect_hash.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

// A scratch name of `stem` that no build of this test makes: the mark and
// 16 hex digits.
std::string marked(const std::string& stem, unsigned n) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016x", n);
  return stem + ".quorvale-" + digits;
}

}  // namespace

// Everything one build spills lies in its one scratch directory beside the
// output, made at the first spill: a spill file, a sort's runs and a keyless
// build's, each under a name of its own; the directory is its owner's alone.
// The new file itself has no name until its commit.
TEST(ScratchFiles, OneBuildOnePrivateDirectory) {
  TempDir dir;
  const std::string out = dir / "out";
  output::Output output(out);
  EXPECT_EQ(dir.names(), std::set<std::string>{});
  {
    const perfect_hash::Spill spill = perfect_hash::Spill::create(output.scratch());
    const std::string made = dir.scratch_dir();
    ASSERT_FALSE(made.empty());
    struct stat st;
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    extsort::Runs runs(output.scratch());
    runs.folder();
    const BuildContext keyless_context = BuildContext::unstoppable(1);
    compact_hash::Scratch keyless(output.scratch(), keyless_context);
    keyless.folder();
    output.stage([](File& f) { f.write_all(std::string_view("x")); }, nothing_to_stop);
    EXPECT_EQ(names_in(made), (std::set<std::string>{"pairs.2", "runs.1", "spill.0"}));
    for (const char* folder : {"pairs.2", "runs.1"}) {
      ASSERT_EQ(::stat((made + "/" + folder).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_EQ(dir.names().size(), 1u);
  }
  EXPECT_EQ(names_in(dir.scratch_dir()), std::set<std::string>{});
  output.commit(nothing_to_stop);
  EXPECT_EQ(dir.names(), std::set<std::string>{"out"});
  EXPECT_EQ(read_file(out), "x");
}

// A stem gives way to the suffix, never by half a character: the cut backs
// up to the first byte of a UTF-8 sequence it would split, and bytes that
// are no UTF-8 are cut where they fall.
TEST(ScratchFiles, StemsAreCutAtCharacterBoundaries) {
  const struct {
    std::string stem;
    std::size_t suffix, limit;
    std::string kept;
  } cases[] = {
      {"abcdef", 4, 10, "abcdef"},
      {"abcdefg", 4, 10, "abcdef"},
      {"ab\xc3\xa9" "cd", 4, 4 + 4, "ab\xc3\xa9"},      // é ends at the cut
      {"ab\xc3\xa9" "cd", 4, 4 + 3, "ab"},              // é would be split
      {"a\xe2\x82\xac" "b", 4, 4 + 3, "a"},             // € split after its 2nd byte
      {"a\xf0\x9f\x98\x80" "b", 4, 4 + 4, "a"},         // an emoji split after its 3rd byte
      {"a\x80\x80\x80\x80\x80", 4, 4 + 4, "a\x80\x80\x80"},  // no UTF-8: cut where it falls
      {"abc", 12, 10, ""},                              // the suffix alone is too long
  };
  for (const auto& c : cases) EXPECT_EQ(output::fit_stem(c.stem, c.suffix, c.limit), c.kept) << c.stem << " " << c.limit;
}

// The scratch directory beside an output whose name is as long as the
// directory allows fits, keeps its whole suffix, and stays apart from the
// one beside another such output sharing the shortened stem.
TEST(ScratchFiles, LongestOutputNamesGetNamesThatFit) {
  TempDir dir;
  const std::size_t limit = static_cast<std::size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX));
  const std::string stem(limit - 5, 'f');
  const std::string a = dir / (stem + "a.idx"), b = dir / (stem + "b.idx");
  {
    output::Output oa(a), ob(b);
    oa.scratch().folder();
    ob.scratch().folder();
    const std::set<std::string> made = dir.scratch_dirs();
    ASSERT_EQ(made.size(), 2u);
    for (const std::string& path : made) {
      const std::string name = std::filesystem::path(path).filename().string();
      EXPECT_LE(name.size(), limit) << name;
      EXPECT_EQ(name.rfind(stem.substr(0, 100), 0), 0u) << name;
      EXPECT_EQ(name.substr(name.size() - 26, 10), ".quorvale-") << name;
    }
    oa.stage([](File& f) { f.write_all(std::string_view("blob")); }, nothing_to_stop);
    oa.commit(nothing_to_stop);
  }
  EXPECT_EQ(read_file(a), "blob");
  EXPECT_EQ(dir.names(), std::set<std::string>{std::filesystem::path(a).filename().string()});
}

// A build holds a lock on its scratch directory while it lives, and the
// clean-up removes only what it can lock: a live build's scratch stays,
// in this process or another, and goes once its maker is killed.
TEST(ScratchFiles, TheLockTellsALiveBuild) {
  TempDir dir;
  const std::string out = dir / "out";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char made = 0;
    try {
      output::Output output(out);
      extsort::Runs runs(output.scratch());
      runs.folder().create("0");
      made = 1;
      if (::write(ready[1], &made, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(ready[1]);
  char made = 0;
  ASSERT_EQ(::read(ready[0], &made, 1), 1);
  ::close(ready[0]);
  const std::set<std::string> live = dir.names();
  ASSERT_EQ(live.size(), 1u);

  // A live build of this process too.
  output::Output mine(out);
  mine.scratch().folder();
  const std::set<std::string> both = dir.names();
  ASSERT_EQ(both.size(), 2u);
  output::remove_left_by_dead(out);
  EXPECT_EQ(dir.names(), both);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  output::remove_left_by_dead(out);
  std::set<std::string> left = both;
  left.erase(*live.begin());
  EXPECT_EQ(dir.names(), left);
}

// Every write of an output first removes what dead builds of ours left
// beside it (their scratch directories with their folders and files, a
// new file named for its rename), and nothing that only bears such a name:
// a link (the directory it leads to untouched), a FIFO (never opened),
// another user's file or directory; inside a leftover, a link goes (not
// what it leads to) and another user's file stays, and so does the
// directory then.
TEST(ScratchFiles, AWriteRemovesOnlyOurOwnLeftovers) {
  TempDir dir;
  const std::string out = dir / "out";
  const std::string victim = dir / "victim", victim_file = dir / "victim.txt";
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  for (const char* name : {"a", "b"}) write_file(victim + "/" + name, name);
  write_file(victim_file, "mine");
  // Another user's entries, where the tests may make them (as root).
  const bool others = ::geteuid() == 0;
  auto other_user = [&](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), 4321, 4321), 0); };

  const std::string gone = dir / marked("out", 1);
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  write_file(gone + "/new", "left");
  ASSERT_EQ(::mkdir((gone + "/runs.0").c_str(), 0700), 0);
  write_file(gone + "/runs.0/0", "run");
  ASSERT_EQ(::symlink(victim_file.c_str(), (gone + "/keys").c_str()), 0);

  std::set<std::string> stays = {"out", "victim", "victim.txt"};
  auto stay = [&](const std::string& path) { stays.insert(std::filesystem::path(path).filename().string()); };
  const std::string dir_link = dir / marked("out", 3), file = dir / marked("out", 4), fifo = dir / marked("out", 5);
  ASSERT_EQ(::symlink(victim.c_str(), dir_link.c_str()), 0);
  write_file(file, "mine");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir_link, fifo}) stay(path);
  std::string kept_inside;
  if (others) {
    const std::string their_file = dir / marked("out", 6);
    write_file(their_file, "theirs");
    other_user(their_file);
    stay(their_file);
    const std::string their_dir = dir / marked("out", 7);
    ASSERT_EQ(::mkdir(their_dir.c_str(), 0755), 0);
    write_file(their_dir + "/new", "theirs");
    other_user(their_dir);
    other_user(their_dir + "/new");
    stay(their_dir);
    // Ours, but holding another user's file.
    const std::string mixed = dir / marked("out", 8);
    ASSERT_EQ(::mkdir(mixed.c_str(), 0700), 0);
    write_file(mixed + "/0", "run");
    write_file(mixed + "/1", "theirs");
    other_user(mixed + "/1");
    stay(mixed);
    kept_inside = mixed;
  }

  output::write_atomically_with(out, [](File& f) { f.write_all(std::string_view("new")); }, nothing_to_stop);
  EXPECT_EQ(read_file(out), "new");
  EXPECT_EQ(dir.names(), stays);
  EXPECT_EQ(read_file(victim + "/a"), "a");
  EXPECT_EQ(read_file(victim + "/b"), "b");
  EXPECT_EQ(read_file(victim_file), "mine");
  EXPECT_FALSE(std::filesystem::exists(file));
  if (others) {
    EXPECT_EQ(read_file(dir / marked("out", 6)), "theirs");
    EXPECT_EQ(read_file(dir / marked("out", 7) + "/new"), "theirs");
    EXPECT_EQ(names_in(kept_inside), std::set<std::string>{"1"});
  }
}

// In a directory too large to list at every write, the listing is reused
// for a while: a leftover it saw goes at once when its lock frees, and one
// made after it goes with a later listing, so nothing stays for good; only
// our own scratch goes, however old the listing.
TEST(ScratchFiles, ALargeDirectoryListedOnceInAWhileLosesNothingToTheCleanUp) {
  TempDir dir;
  const std::string out = dir / "out";
  for (int i = 0; i < 40000; ++i) write_file(dir / ("other" + std::to_string(i)), "");
  const std::string seen = dir / marked("out", 1), later = dir / marked("out", 2);
  ASSERT_EQ(::mkdir(seen.c_str(), 0700), 0);
  int held = ::open(seen.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);  // live while held
  output::remove_left_by_dead(out);
  ASSERT_TRUE(std::filesystem::exists(seen));
  ::close(held);
  ASSERT_EQ(::mkdir(later.c_str(), 0700), 0);
  output::remove_left_by_dead(out);
  EXPECT_FALSE(std::filesystem::exists(seen));
  // A name the old listing saw, now a link: never followed.
  ASSERT_EQ(::symlink((dir / "other0").c_str(), seen.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::exists(later) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    output::remove_left_by_dead(out);
  }
  EXPECT_FALSE(std::filesystem::exists(later));
  EXPECT_TRUE(std::filesystem::is_symlink(seen));
  EXPECT_TRUE(std::filesystem::exists(dir / "other0"));
}

// Where a user other than us and root may rename the directory's entries,
// one of our own directories may stand under a scratch name: a dead build's
// scratch directory is then left as it is.
TEST(ScratchFiles, AScratchDirectoryIsEmptiedOnlyWhereNobodyElseMayRenameIt) {
  struct Case {
    mode_t mode;
    bool other_owner;
    bool emptied;
  };
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {{0755, false, true}, {01777, false, true}, {0777, false, false}, {0775, false, false}};
  if (root) cases.push_back({0755, true, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.other_owner ? " another user's" : ""));
    TempDir top;
    const std::string dir = top / "d", out = dir + "/out";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string left = dir + "/" + marked("out", 2);
    ASSERT_EQ(::mkdir(left.c_str(), 0700), 0);
    write_file(left + "/new", "left");
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
    }
    output::remove_left_by_dead(out);
    EXPECT_EQ(std::filesystem::exists(left + "/new"), !c.emptied);
    EXPECT_EQ(std::filesystem::exists(left), !c.emptied);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
}
