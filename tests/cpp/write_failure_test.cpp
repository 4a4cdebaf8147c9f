// Saves whose storage fails a flush. This executable takes the place of
// sync_file_range and fsync: an armed failure makes the call do its work
// and then report EIO, as a disk that failed a stretch does (the wait of
// the write-behind then has taken the error the final flush would report).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "blob.hpp"
#include "output/output.hpp"
#include "temp_dir.hpp"

using namespace quorvale;

namespace {

enum class Failing { None, Wait, FileFlush, DirFlush };
Failing failing = Failing::None;
int failed = 0;  // failures reported so far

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
  const int rc = call(fd);
  struct stat st;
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
