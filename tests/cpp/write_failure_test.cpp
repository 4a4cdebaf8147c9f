// Saves whose storage fails a flush. This executable takes the place of
// sync_file_range and fsync: an armed failure makes the call do its work
// and then report EIO, as a disk that failed a stretch does (the wait of
// the write-behind then has taken the error the final flush would report).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "blob.hpp"
#include "cli.hpp"
#include "cli_fixtures.hpp"
#include "output/output.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

enum class Failing { None, Wait, FileFlush, DirFlush };
Failing failing = Failing::None;
int failed = 0;  // failures reported so far
// Run at the flush of a directory, before it: another writer's work.
std::function<void()> at_dir_flush;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool fail_once(Failing at) {
  if (failing != at || failed > 0) return false;
  ++failed;
  errno = EIO;
  return true;
}

}  // namespace

extern "C" int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  static const auto call = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  const int rc = call(fd, offset, count, flags);
  if (rc == 0 && (flags & SYNC_FILE_RANGE_WAIT_BEFORE) && fail_once(Failing::Wait)) return -1;
  return rc;
}

extern "C" int fsync(int fd) {
  static const auto call = real<int (*)(int)>("fsync");
  struct stat st;
  if (at_dir_flush && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) std::exchange(at_dir_flush, nullptr)();
  const int rc = call(fd);
  if (rc == 0 && ::fstat(fd, &st) == 0 &&
      fail_once(S_ISDIR(st.st_mode) ? Failing::DirFlush : Failing::FileFlush))
    return -1;
  return rc;
}

namespace {

// 40 MiB: the write-behind waits at 16 and 32 MiB.
struct LongBlob {
  template <class W>
  void write_to(W& w) const {
    const std::vector<unsigned char> mib(std::size_t{1} << 20, 'n');
    for (int i = 0; i < 40; ++i) w.write_all(mib);
  }
};

}  // namespace

// A flush the storage failed is never a success: at a wait of the
// write-behind and at the final flush, the save raises the system's error
// with the old file as it was, byte for byte, and nothing beside it. Once
// the rename has replaced the file there is no going back: a failed flush
// of the directory is still raised, saying that the new file is in place.
TEST(WriteFailure, AFailedFlushIsRaised) {
  const std::string old(1000, 'o');
  for (const Failing at : {Failing::Wait, Failing::FileFlush, Failing::DirFlush}) {
    SCOPED_TRACE(static_cast<int>(at));
    TempDir dir;
    const std::string target = dir / "o.idx";
    write_file(target, old);
    failing = at;
    failed = 0;
    std::string error;
    try {
      blob::save_blob(target, LongBlob{}, nothing_to_stop);
    } catch (const IndexError& e) {
      error = e.display();
    }
    failing = Failing::None;
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(error, at == Failing::DirFlush ? "io error: the new file is in place, but flushing its directory "
                                               "failed: Input/output error (os error 5)"
                                             : "io error: Input/output error (os error 5)");
    if (at == Failing::DirFlush) EXPECT_EQ(read_file(target), std::string(40u << 20, 'n'));
    else EXPECT_EQ(read_file(target), old);
    EXPECT_EQ(dir.names(), std::set<std::string>{"o.idx"});
  }
}

// The command's report gives what it wrote, read from its own descriptor:
// another writer that replaces the output right after the rename changes
// nothing in it (the path is never looked at again). A failed flush of the
// directory after the rename fails the command, saying the new file is in
// place.
TEST(WriteFailure, TheCommandReportsWhatItWrote) {
  using namespace quorvale::cli;
  using namespace cli_fixtures;
  TempDir dir;
  write_file(dir / "k.txt", "a\nb\nc\n");
  const std::string out = dir / "o.idx";
  for (const char* stream : {"never", "always"}) {
    SCOPED_TRACE(stream);
    FakePlanner fake;
    StringOut err;
    at_dir_flush = [&] {
      write_file(dir / "other", std::string(12345, 'x'));
      ASSERT_EQ(::rename((dir / "other").c_str(), out.c_str()), 0);
    };
    Input in("");
    cmd_build(parsed(Command::Build, {dir / "k.txt", out, "--index", "string", "--stream", stream}), in.reader, err,
              fake.planner(), [] { return std::nullopt; });
    EXPECT_EQ(err.text, "wrote " + out + ": StringIndex over 3 keys, 51 bytes (17.00 B/key)\n");
    EXPECT_EQ(read_file(out).size(), 12345u);

    failing = Failing::DirFlush;
    failed = 0;
    try {
      cmd_build(parsed(Command::Build, {dir / "k.txt", out, "--index", "string", "--stream", stream}), in.reader, err,
                fake.planner(), [] { return std::nullopt; });
      ADD_FAILURE();
    } catch (const Fail& f) {
      EXPECT_EQ(f.status(), 1);
      EXPECT_EQ(f.message, out + ": io error: the new file is in place, but flushing its directory failed: "
                                 "Input/output error (os error 5)");
    }
    failing = Failing::None;
    EXPECT_EQ(read_file(out).substr(0, 4), "BIX4");
    EXPECT_EQ(read_file(out).size(), 51u);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"k.txt", "o.idx"}));
  }
}
