#include <gtest/gtest.h>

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
#include "perfect_hash.hpp"
#include "scratch_files.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

std::string numbered(const std::string& base, std::uint64_t seq, const char* ext) {
  return base + "." + std::to_string(::getpid()) + "." + std::to_string(seq) + ext;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IndexError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The temporary file, the spill file and both kinds of spill directory
// beside one output number their names from one counter: the external
// sort's directory and the keyless builds' directory, both ".runs", can
// never be given the same name.
TEST(ScratchFiles, EveryKindOfNameTakesTheOneCounter) {
  TempDir dir;
  const std::string out = dir / "out";
  const std::uint64_t s = scratch::SEQ.load();
  std::string temp;
  blob::write_atomically_with(out, [&](File&) {
    for (const std::string& name : dir.names()) temp = dir / name;
  }, nothing_to_stop);
  EXPECT_EQ(temp, numbered(out, s, ".tmp"));
  {
    const perfect_hash::Spill spill = perfect_hash::Spill::create(out);
    EXPECT_TRUE(std::filesystem::exists(numbered(out, s + 1, ".spill")));
  }
  extsort::Runs runs(out);
  const BuildContext keyless_context = BuildContext::unstoppable(1);
  compact_hash::Scratch keyless(out, keyless_context);
  EXPECT_EQ(runs.dir(), numbered(out, s + 2, ".runs"));
  EXPECT_EQ(keyless.dir(), numbered(out, s + 3, ".runs"));
  // What a build spills is its keys: its directory is its owner's alone.
  for (const std::string& spill : {runs.dir(), keyless.dir()}) {
    struct stat st;
    ASSERT_EQ(::stat(spill.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << spill;
  }
}

// A name left by a dead process that had our id is skipped and kept, for
// files and directories alike; when every name tried is taken the creation
// gives up, and a missing parent fails at once; neither leaves anything.
TEST(ScratchFiles, TakenNamesAreSkippedThenGivenUp) {
  struct Kind {
    const char* name;
    const char* ext;
    std::function<std::string(const std::string&)> make;
  };
  const Kind kinds[] = {
      {"file", ".spill", [](const std::string& base) { return scratch::create_file_beside(base, ".spill").second; }},
      {"directory", ".runs", [](const std::string& base) { return scratch::make_dir(base).second; }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const std::string base = dir / "out";
    std::uint64_t s = scratch::SEQ.load();
    write_file(numbered(base, s, kind.ext), "stale");
    EXPECT_EQ(kind.make(base), numbered(base, s + 1, kind.ext));
    EXPECT_EQ(read_file(numbered(base, s, kind.ext)), "stale");
    std::filesystem::remove(numbered(base, s, kind.ext));
    std::filesystem::remove(numbered(base, s + 1, kind.ext));

    s = scratch::SEQ.load();
    for (int i = 0; i < scratch::ATTEMPTS; ++i) write_file(numbered(base, s + i, kind.ext), "");
    EXPECT_EQ(error_of([&] { kind.make(base); }), "io error: entity already exists");
    EXPECT_EQ(dir.names().size(), static_cast<std::size_t>(scratch::ATTEMPTS));

    s = scratch::SEQ.load();
    EXPECT_EQ(error_of([&] { kind.make(dir / "missing/out"); }), "io error: No such file or directory (os error 2)");
    EXPECT_EQ(scratch::SEQ.load(), s + 1);
  }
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
  for (const auto& c : cases) EXPECT_EQ(scratch::fit_stem(c.stem, c.suffix, c.limit), c.kept) << c.stem << " " << c.limit;
}

// Every scratch name beside an output whose name is as long as the
// directory allows fits, keeps its whole suffix, and stays distinct from
// the names made beside another such output sharing the shortened stem.
TEST(ScratchFiles, LongestOutputNamesGetNamesThatFit) {
  TempDir dir;
  const std::size_t limit = scratch::name_max(dir.path().string());
  const std::string stem(limit - 5, 'f');
  const std::string a = dir / (stem + "a.idx"), b = dir / (stem + "b.idx");
  auto name_of = [](const std::string& path) { return std::filesystem::path(path).filename().string(); };
  std::string pid(".");
  pid += std::to_string(::getpid());
  pid += ".";

  auto [fa, ta] = scratch::create_file_beside(a, ".tmp");
  auto [fb, tb] = scratch::create_file_beside(b, ".spill");
  auto [hda, da] = scratch::make_dir(a);
  auto [hdb, db] = scratch::make_dir(b);
  for (const std::string& made : {ta, tb, da, db}) {
    const std::string name = name_of(made);
    EXPECT_LE(name.size(), limit) << name;
    EXPECT_EQ(name.rfind(stem.substr(0, 100) , 0), 0u) << name;
    EXPECT_NE(name.find(pid), std::string::npos) << name;
  }
  EXPECT_TRUE(ta.ends_with(".tmp") && tb.ends_with(".spill") && da.ends_with(".runs") && db.ends_with(".runs"));
  EXPECT_EQ(dir.names().size(), 4u);
  EXPECT_NE(da, db);

  // The atomic writer writes such a target, and leaves only it.
  std::filesystem::remove(ta);
  std::filesystem::remove(tb);
  std::filesystem::remove(da);
  std::filesystem::remove(db);
  blob::write_atomically_with(a, [](File& f) { f.write_all(std::string_view("blob")); }, nothing_to_stop);
  EXPECT_EQ(read_file(a), "blob");
  EXPECT_EQ(dir.names(), std::set<std::string>{name_of(a)});
}

namespace {

// A process id above any the system gives (pid_max is at most 2^22): the
// name of a build seen from another PID namespace, where its id is nobody's.
const std::string NOBODY = "4194305";

std::string named(const std::string& base, const std::string& pid, int seq, const char* ext) {
  return base + "." + pid + "." + std::to_string(seq) + ext;
}

}  // namespace

// A build holds a lock on each of its scratch items while it lives, and the
// clean-up removes only what it can lock, whatever the process id in the
// name says: a live build's scratch stays, even under an id no process has
// here, and goes once its maker is killed; a leftover under an id that
// another process holds by now (init's) goes at once.
TEST(ScratchFiles, TheLockNotTheProcessIdTellsALiveBuild) {
  TempDir dir;
  const std::string out = dir / "out";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char made = 0;
    try {
      auto temp = scratch::create_file_beside(out, ".tmp");
      auto spill = scratch::create_file_beside(out, ".spill");
      // Held under another name, as a build in another PID namespace is seen.
      if (::rename(spill.second.c_str(), named(out, NOBODY, 0, ".spill").c_str()) != 0) ::_exit(1);
      scratch::Dir runs(out);
      write_file(runs.file("0"), "run");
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
  ASSERT_EQ(live.size(), 3u);

  write_file(named(out, "1", 7, ".tmp"), "left");
  ASSERT_EQ(::mkdir(named(out, "1", 8, ".runs").c_str(), 0700), 0);
  write_file(named(out, "1", 8, ".runs") + "/0", "run");
  scratch::remove_left_by_dead(out);
  EXPECT_EQ(dir.names(), live);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  scratch::remove_left_by_dead(out);
  EXPECT_EQ(dir.names(), std::set<std::string>{});
}

// Every write of an output first removes what dead builds of ours left
// beside it, a spill directory's files with it, and nothing that only
// bears such a name: a link (the directory or file it leads to untouched),
// a FIFO (never opened, so never waited on), another user's file or
// directory; inside a leftover directory, a link goes (not what it leads
// to) and another user's file stays, and so does the directory then.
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

  const std::string gone_file = named(out, NOBODY, 1, ".tmp"), gone_dir = named(out, NOBODY, 2, ".runs");
  write_file(gone_file, "left");
  ASSERT_EQ(::mkdir(gone_dir.c_str(), 0700), 0);
  write_file(gone_dir + "/0", "run");
  ASSERT_EQ(::symlink(victim_file.c_str(), (gone_dir + "/1").c_str()), 0);

  std::set<std::string> stays = {"out", "victim", "victim.txt"};
  auto stay = [&](const std::string& path) { stays.insert(std::filesystem::path(path).filename().string()); };
  const std::string dir_link = named(out, NOBODY, 3, ".runs"), file_link = named(out, NOBODY, 4, ".tmp");
  ASSERT_EQ(::symlink(victim.c_str(), dir_link.c_str()), 0);
  ASSERT_EQ(::symlink(victim_file.c_str(), file_link.c_str()), 0);
  const std::string fifo = named(out, NOBODY, 5, ".keys");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir_link, file_link, fifo}) stay(path);
  std::string kept_inside;
  if (others) {
    const std::string their_file = named(out, NOBODY, 6, ".spill"), their_dir = named(out, NOBODY, 7, ".runs");
    write_file(their_file, "theirs");
    other_user(their_file);
    ASSERT_EQ(::mkdir(their_dir.c_str(), 0755), 0);
    write_file(their_dir + "/0", "theirs");
    other_user(their_dir);
    other_user(their_dir + "/0");
    stay(their_file);
    stay(their_dir);
    // Ours, but holding another user's file.
    const std::string mixed = named(out, NOBODY, 8, ".runs");
    ASSERT_EQ(::mkdir(mixed.c_str(), 0700), 0);
    write_file(mixed + "/0", "run");
    write_file(mixed + "/1", "theirs");
    other_user(mixed + "/1");
    stay(mixed);
    kept_inside = mixed;
  }

  blob::write_atomically_with(out, [](File& f) { f.write_all(std::string_view("new")); }, nothing_to_stop);
  EXPECT_EQ(read_file(out), "new");
  EXPECT_EQ(dir.names(), stays);
  EXPECT_EQ(read_file(victim + "/a"), "a");
  EXPECT_EQ(read_file(victim + "/b"), "b");
  EXPECT_EQ(read_file(victim_file), "mine");
  if (others) {
    EXPECT_EQ(read_file(named(out, NOBODY, 6, ".spill")), "theirs");
    EXPECT_EQ(read_file(named(out, NOBODY, 7, ".runs") + "/0"), "theirs");
    std::set<std::string> inside;
    for (auto& e : std::filesystem::directory_iterator(kept_inside)) inside.insert(e.path().filename().string());
    EXPECT_EQ(inside, std::set<std::string>{"1"});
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
  const std::string seen = out + ".4194305.1.tmp", later = out + ".4194305.2.tmp";
  write_file(seen, "left");
  File held = File::open_read(seen);
  ASSERT_EQ(::flock(held.fd(), LOCK_EX | LOCK_NB), 0);  // live while held
  scratch::remove_left_by_dead(out);
  ASSERT_TRUE(std::filesystem::exists(seen));
  held = File();
  write_file(later, "left");
  scratch::remove_left_by_dead(out);
  EXPECT_FALSE(std::filesystem::exists(seen));
  // A name the old listing saw, now a link: never followed.
  ASSERT_EQ(::symlink((dir / "other0").c_str(), seen.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::exists(later) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scratch::remove_left_by_dead(out);
  }
  EXPECT_FALSE(std::filesystem::exists(later));
  EXPECT_TRUE(std::filesystem::is_symlink(seen));
  EXPECT_TRUE(std::filesystem::exists(dir / "other0"));
}

// Where a user other than us and root may rename the directory's entries,
// one of our own directories may stand under a spill directory's name:
// a dead build's spill directory is then left as it is, while its files
// (which any such user may remove anyway) still go.
TEST(ScratchFiles, ASpillDirectoryIsEmptiedOnlyWhereNobodyElseMayRenameIt) {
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
    const std::string left_file = named(out, NOBODY, 1, ".tmp"), left_dir = named(out, NOBODY, 2, ".runs");
    write_file(left_file, "left");
    ASSERT_EQ(::mkdir(left_dir.c_str(), 0700), 0);
    write_file(left_dir + "/0", "run");
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
    }
    scratch::remove_left_by_dead(out);
    EXPECT_FALSE(std::filesystem::exists(left_file));
    EXPECT_EQ(std::filesystem::exists(left_dir + "/0"), !c.emptied);
    EXPECT_EQ(std::filesystem::exists(left_dir), !c.emptied);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
}
