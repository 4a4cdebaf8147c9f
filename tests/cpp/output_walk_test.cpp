// The walk to an output's directory: every link on the way, in the path and
// in every link's text, under the kernel's protected_symlinks rule (whatever
// the sysctl says); everything else as the kernel's own walk reads a path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "output/output.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

constexpr uid_t OTHER = 65534;
const std::string THROUGH =
    " a directory reached through another user's link in a sticky directory that anyone may write: "
    "the system would not follow it, and neither does an index";

// What the kernel's walk makes of `dir`: its identity, or its error.
struct Reached {
  std::optional<std::pair<dev_t, ino_t>> id;
  int error = 0;
};
Reached by_kernel(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno};
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  return {std::pair(st.st_dev, st.st_ino), 0};
}

// Where a write of `dir`/idx went: the directory the new file "idx" stands
// in, found by its identity, or the write's error.
Reached by_write(const std::string& dir, const std::string& dir_for_check) {
  try {
    output::write_atomically_with(dir + "/idx", [](File& f) { f.write_all(std::string_view("walked")); },
                                nothing_to_stop);
  } catch (const IndexError& e) {
    return {std::nullopt, e.os_code() != 0 ? e.os_code() : -1};
  }
  const int fd = ::open(dir_for_check.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << dir;
  struct stat st, file;
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(::fstatat(fd, "idx", &file, AT_SYMLINK_NOFOLLOW), 0) << dir << ": the new file is not where the kernel's walk leads";
  ::unlinkat(fd, "idx", 0);
  ::close(fd);
  return {std::pair(st.st_dev, st.st_ino), 0};
}

}  // namespace

// Paths of every shape, as they are, and with a link of our own to "." in
// front (the rest is then walked past a link) or at the end (the whole path
// is then walked by hand, hop by hop, up to that link): the new file lands
// where the kernel's walk of the same path leads, and a path the kernel
// cannot walk fails with its error. The links of a resolution count
// together, 40 at most.
TEST(OutputWalk, PathsReadAsTheKernelReadsThem) {
  TempDir dir;
  for (const char* d : {"a", "a/b", "a/b/c"}) ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
  write_file(dir / "f", "file");
  const int held = ::open((dir / "a/b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"here", "."},
      {"a/here", "."},
      {"a/b/here", "."},
      {"a/b/c/here", "."},
      {"rel", "a/b"},
      {"abs", dir / "a"},
      {"a/up", ".."},
      {"a/b/deep", "../../rel/c/"},
      {"tofile", "f"},
      {"dangling", "nowhere"},
      {"loop", "loop"},
      {"cwd", "/proc/self/cwd"},
      {"held", "/proc/self/fd/" + std::to_string(held)},
      {"c0", "a"},
  };
  for (const auto& [link, text] : links) ASSERT_EQ(::symlink(text.c_str(), (dir / link).c_str()), 0) << link;
  // c40 leads to "a" through 40 links, c39 through 39.
  for (int i = 1; i <= 40; ++i) {
    std::string from = "c", to = "c";
    from += std::to_string(i - 1);
    to += std::to_string(i);
    ASSERT_EQ(::symlink(from.c_str(), (dir / to).c_str()), 0);
  }
  const std::vector<std::string> paths = {
      "a", "a/b", "a/./b/", "a//b", "a/b/..", "a/b/c/../..", "rel", "rel/..", "rel/c", "abs/b", "abs/..",
      "a/up/a/b", "a/b/deep", "a/b/deep/..", "tofile", "f", "dangling", "missing", "loop", "held", "held/c",
      "cwd/a", "c39", "c40"};
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const std::string& from : {dir.path().string() + "/", std::string()}) {
    for (const auto& [front, back] : {std::pair<std::string, std::string>(), {"here/", ""}, {"", "/here"}}) {
      for (const std::string& path : paths) {
        const std::string walked = from + front + path + back;
        SCOPED_TRACE(walked);
        const Reached kernel = by_kernel(walked);
        const Reached ours = by_write(walked, walked);
        EXPECT_EQ(ours.error, kernel.error);
        EXPECT_EQ(ours.id, kernel.id);
      }
    }
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
  ::close(held);
}

// Another user's link to a directory in a sticky directory that anyone may
// write, wherever it stands on the way (a component of the path, the text
// of our own link at the output's name, the text of our own link met on the
// way): the output is refused before any work, naming the path, and nothing
// is made where the link leads. A scratch directory beside a file reached
// so is refused when it is to be made. Our own link there, and the other
// user's in a directory that is not sticky, are followed as before.
TEST(OutputWalk, AnotherUsersLinkOnTheWayIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes another user's link";
  TempDir dir;
  const std::string shared = dir / "shared", plain = dir / "plain", secret = dir / "secret";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(plain.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(plain.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  write_file(secret + "/victim", "root only");
  auto theirs = [](const std::string& text, const std::string& at) {
    ASSERT_EQ(::symlink(text.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), OTHER, OTHER), 0);
  };
  theirs(secret, shared + "/d");
  theirs(secret, plain + "/d");
  ASSERT_EQ(::symlink("shared/d/victim", (dir / "out").c_str()), 0);
  ASSERT_EQ(::symlink("shared/d", (dir / "via").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (shared + "/mine").c_str()), 0);

  // The link in the directory part of the path, or (for "out") in the text
  // of the link at its name, which a scratch directory beside it never
  // follows.
  for (const std::string& path : {shared + "/d/victim", shared + "/d/new", dir / "via/victim",
                                  shared + "/d/../secret/victim", dir / "out"}) {
    SCOPED_TRACE(path);
    output::Step reached = output::Step::Create;
    try {
      output::Output out(path, &reached);
      ADD_FAILURE() << "not refused";
    } catch (const IndexError& e) {
      EXPECT_EQ(reached, output::Step::Special);
      EXPECT_EQ(e.os_code(), 0);
      EXPECT_EQ(e.message(), "the output `" + path + "` lies in" + THROUGH);
    }
    output::Scratch beside(path);
    try {
      beside.folder();
      EXPECT_EQ(path, dir / "out") << "not refused";
    } catch (const IndexError& e) {
      EXPECT_EQ(e.message(), "the scratch directory beside `" + path + "` would lie in" + THROUGH);
    }
  }
  EXPECT_EQ(read_file(secret + "/victim"), "root only");
  EXPECT_EQ(names_in(secret), std::set<std::string>{"victim"});

  // Followed: our own link in the sticky directory, the other user's in the
  // plain one.
  for (const std::string& path : {shared + "/mine/victim", plain + "/d/victim"}) {
    output::write_atomically_with(path, [&](File& f) { f.write_all(std::string_view(path)); }, nothing_to_stop);
    EXPECT_EQ(read_file(secret + "/victim"), path);
    output::Scratch beside(path);
    EXPECT_EQ(beside.folder().is_open(), true);
  }
  EXPECT_EQ(names_in(secret), std::set<std::string>{"victim"});
  EXPECT_EQ(names_in(shared), (std::set<std::string>{"d", "mine"}));
}
