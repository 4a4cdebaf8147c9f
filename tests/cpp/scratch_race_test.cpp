// The clean-up of dead builds' scratch against an entry swapped between its
// check and its removal, and a scratch directory swapped between its making
// and its opening. The swaps are made deterministic by taking the place of
// fstatat and mkdirat in this executable: right after the clean-up's first
// look at the armed name, the entry under that name is exchanged for
// another; right after a scratch directory of the armed stem is made, it is
// exchanged for a link.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "output/output.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

// The name whose first look swaps it, and the swap.
std::string armed;
std::function<void()> swap_in;

void after_look(const char* path) {
  if (armed.empty() || !path) return;
  const char* slash = std::strrchr(path, '/');
  if (armed != (slash ? slash + 1 : path)) return;
  armed.clear();
  swap_in();
}

// The system's call of that name, then the swap when the name is armed.
template <class Stat>
int look(const char* call_name, int dirfd, const char* path, Stat* st, int flags) {
  static const auto call = reinterpret_cast<int (*)(int, const char*, Stat*, int)>(::dlsym(RTLD_NEXT, call_name));
  const int rc = call(dirfd, path, st, flags);
  const int saved = errno;
  after_look(path);
  errno = saved;
  return rc;
}

}  // namespace

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  return look("fstatat", dirfd, path, st, flags);
}

extern "C" int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
  return look("fstatat64", dirfd, path, st, flags);
}

namespace {

// The stem whose next scratch directory is moved aside as soon as it is
// made, a link to `link_to` taking its name.
std::string swap_made_of;
std::string link_to;

}  // namespace

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  static const auto call = reinterpret_cast<int (*)(int, const char*, mode_t)>(::dlsym(RTLD_NEXT, "mkdirat"));
  const int rc = call(dirfd, path, mode);
  const int saved = errno;
  if (rc == 0 && !swap_made_of.empty() && std::string_view(path).starts_with(swap_made_of + ".quorvale-")) {
    swap_made_of.clear();
    const std::string made(path);
    if (::renameat(dirfd, made.c_str(), dirfd, (made + ".aside").c_str()) != 0 ||
        ::symlinkat(link_to.c_str(), dirfd, made.c_str()) != 0)
      ADD_FAILURE() << "no swap: " << std::strerror(errno);
  }
  errno = saved;
  return rc;
}

// A dead build's scratch directory, swapped right after the clean-up has
// checked it for a link to a directory of files it must not touch, or for
// another user's directory or file: all of them stay whole, and the scratch
// moved aside stays too (it was never the entry opened).
TEST(ScratchRace, AnEntrySwappedAfterItsCheckIsLeftAlone) {
  const bool others = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_other_user;
    // Makes what is swapped in at `at`; the files it holds, with contents.
    std::function<void(const TempDir&, const std::string& at)> make;
  };
  auto files_in = [](const std::string& dir, uid_t owner) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const char* name : {"a", "b", "c"}) {
      write_file(dir + "/" + name, name);
      ASSERT_EQ(::chown((dir + "/" + name).c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
  };
  const Case cases[] = {
      {"a link to a directory", false,
       [&](const TempDir& dir, const std::string& at) {
         files_in(dir / "victim", ::geteuid());
         ASSERT_EQ(::symlink((dir / "victim").c_str(), at.c_str()), 0);
       }},
      {"another user's directory", true, [&](const TempDir&, const std::string& at) { files_in(at, 4321); }},
      {"another user's file", true,
       [&](const TempDir&, const std::string& at) {
         write_file(at, "theirs");
         ASSERT_EQ(::chown(at.c_str(), 4321, 4321), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && !others) continue;  // only root makes another user's entries
    TempDir dir;
    const std::string out = dir / "out";
    const std::string name = "out.quorvale-00000000000000a3";
    const std::string left = dir / name, aside = dir / "aside";
    ASSERT_EQ(::mkdir(left.c_str(), 0700), 0);
    write_file(left + "/0", "run");
    armed = name;
    swap_in = [&] {
      ASSERT_EQ(::rename(left.c_str(), aside.c_str()), 0);
      c.make(dir, left);
    };
    output::remove_left_by_dead(out);
    EXPECT_TRUE(armed.empty()) << "the entry was never looked at";
    armed.clear();

    std::set<std::string> survivors;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) survivors.insert(std::filesystem::relative(e.path(), dir.path()).string());
    }
    if (std::string(c.name) != "another user's file") {
      const std::string swapped = std::string(c.name) == "a link to a directory" ? "victim" : name;
      EXPECT_EQ(survivors, (std::set<std::string>{"aside/0", swapped + "/a", swapped + "/b", swapped + "/c"}));
      EXPECT_EQ(read_file(dir / swapped + "/b"), "b");
    } else {
      EXPECT_EQ(survivors, (std::set<std::string>{"aside/0", name}));
      EXPECT_EQ(read_file(left), "theirs");
    }
  }
}

// A scratch directory swapped for a link to another directory between its
// making and its opening is passed over as a name taken: the build's files
// go to a scratch directory of its own, and nothing in the directory the
// link leads to is made or removed, neither while the build runs nor when
// its scratch directory goes.
TEST(ScratchRace, ADirectorySwappedForALinkAsItIsMadeIsPassedOver) {
  TempDir dir;
  const std::string victim = dir / "victim";
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  for (const char* name : {"a", "b", "c"}) write_file(victim + "/" + name, name);
  link_to = victim;
  swap_made_of = "out";
  output::Scratch scratch(dir / "out");
  {
    File spill = scratch.folder().create("spill.0");
    spill.write_all(std::string_view("run"));
  }
  EXPECT_TRUE(swap_made_of.empty()) << "no scratch directory of the stem was made";
  swap_made_of.clear();
  EXPECT_EQ(names_in(victim), (std::set<std::string>{"a", "b", "c"}));
  std::set<std::string> spilled;
  for (const std::string& made : dir.scratch_dirs()) {
    struct stat st;
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    if (S_ISDIR(st.st_mode) && names_in(made).count("spill.0")) spilled.insert(made);
  }
  EXPECT_EQ(spilled.size(), 1u);
  scratch.remove();
  EXPECT_EQ(names_in(victim), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(read_file(victim + "/b"), "b");
}
