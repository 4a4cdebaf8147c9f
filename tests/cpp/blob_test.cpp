#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "blob.hpp"
#include "output/output.hpp"
#include "temp_dir.hpp"

using namespace quorvale;
using blob::SharedBytes;

namespace {
// A new file for writing.
File create_new(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw IndexError::last_os();
  return File(fd);
}

// Scratch names given while this is set (a directory made, an unnamed file
// linked) are all found taken.
int names_taken = 0;
// Access ACLs are refused while this is set, as by a file system without them.
bool acls_refused = false;

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}
std::string text(std::span<const unsigned char> b) { return std::string(b.begin(), b.end()); }
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}
}  // namespace

TEST(SharedBytes, OwnedViewsShareTheirOwner) {
  SharedBytes whole = SharedBytes::from_owned(std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'});
  EXPECT_FALSE(whole.is_mapped());
  EXPECT_EQ(text(whole.bytes()), "hello");
  EXPECT_EQ(whole.use_count(), 1);
  SharedBytes part = whole.slice(1, 3);
  EXPECT_EQ(whole.use_count(), 2);
  whole = SharedBytes();
  EXPECT_EQ(text(part.bytes()), "ell");  // the sub-view keeps the buffer alive
  EXPECT_EQ(part.use_count(), 1);
  EXPECT_EQ(part.slice(3, 0).size(), 0u);
  EXPECT_THROW(part.slice(2, 2), Panic);

  SharedBytes empty = SharedBytes::from_owned(std::vector<unsigned char>{});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_NE(empty.data(), nullptr);
}

TEST(SharedBytes, MappedFiles) {
  TempDir dir;
  write_file(dir / "blob", "0123456789");
  SharedBytes part;
  {
    SharedBytes whole = SharedBytes::map_file(dir / "blob");
    EXPECT_TRUE(whole.is_mapped());
    EXPECT_EQ(text(whole.bytes()), "0123456789");
    part = whole.slice(4, 3);
  }
  ::unlink((dir / "blob").c_str());
  EXPECT_TRUE(part.is_mapped());
  EXPECT_EQ(text(part.bytes()), "456");  // the map outlives the view it was cut from

  write_file(dir / "empty", "");
  SharedBytes empty = SharedBytes::map_file(dir / "empty");
  EXPECT_TRUE(empty.is_mapped());
  EXPECT_EQ(empty.size(), 0u);

  try {
    SharedBytes::map_file(dir / "missing");
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.kind(), IndexError::Kind::Io);
    EXPECT_EQ(e.os_code(), 2);
  }
}

TEST(SharedBytes, ReadFileReadsToTheEnd) {
  TempDir dir;
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);

  write_file(dir / "blob", content);
  SharedBytes whole = SharedBytes::read_file(dir / "blob", no_pause);
  EXPECT_FALSE(whole.is_mapped());
  EXPECT_EQ(whole.use_count(), 1);
  EXPECT_EQ(text(whole.bytes()), content);
  write_file(dir / "empty", "");
  EXPECT_EQ(SharedBytes::read_file(dir / "empty", no_pause).size(), 0u);

  // A FIFO reports size 0: everything its writer sends must still arrive,
  // whether that is nothing, less than a probe or several buffers' worth.
  for (std::size_t len : {std::size_t{0}, std::size_t{5}, content.size()}) {
    const std::string fifo = dir / ("fifo" + std::to_string(len));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      std::size_t done = 0;
      while (fd >= 0 && done < len) {
        ssize_t n = ::write(fd, content.data() + done, std::min<std::size_t>(len - done, 4096));
        if (n <= 0) ::_exit(1);
        done += static_cast<std::size_t>(n);
      }
      ::_exit(fd >= 0 ? 0 : 1);
    }
    SharedBytes got = SharedBytes::read_file(fifo, no_pause);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(got.is_mapped());
    EXPECT_EQ(text(got.bytes()), content.substr(0, len));
  }

  try {
    SharedBytes::read_file(dir / "missing", no_pause);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.kind(), IndexError::Kind::Io);
    EXPECT_EQ(e.os_code(), 2);
  }
}

TEST(Writers, BufferedAndHashedWritesAgree) {
  TempDir dir;
  std::string expected;
  std::string hashed_bytes;
  std::vector<unsigned char> memory;
  {
    int fd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    File file(fd);
    BufWriter buf(file);
    Hashed<BufWriter> hashed(buf);
    VecWriter vec(memory);
    Hashed<VecWriter> hashed_vec(vec);
    // Small writes, one straddling the buffer's end, and one larger than it.
    for (std::size_t len : {0, 3, 8190, 5, 20000, 1}) {
      std::string chunk(len, static_cast<char>('a' + len % 26));
      hashed.write_all(bytes(chunk));
      hashed_vec.write_all(bytes(chunk));
      expected += chunk;
    }
    buf.flush();
    hashed_bytes = expected;
    EXPECT_EQ(hashed.finish(), blob::hash_block(bytes(expected)));
    EXPECT_EQ(hashed_vec.finish(), blob::hash_block(bytes(expected)));
    // Seeking back flushes first, then overwrites in place.
    buf.write_all(std::string_view("tail"));
    buf.seek(0);
    buf.write_all(std::string_view("HEAD"));
  }
  expected += "tail";
  expected.replace(0, 4, "HEAD");
  EXPECT_EQ(read_file(dir / "out"), expected);
  EXPECT_EQ(text(memory), hashed_bytes);
}

// A transfer that misses the alignment of direct mode is not an error: it
// goes through the cache, as does every later one, and the bytes are whole.
TEST(Writers, DirectTransfersOffTheAlignmentGoThroughTheCache) {
  TempDir dir;
  const std::string path = dir / "run";
  const std::string text_in = std::string(5000, 'x') + "tail";
  {
    File file = create_new(path);
    if (!file.set_direct(true)) GTEST_SKIP() << "the file system refuses direct transfers";
    EXPECT_TRUE(file.direct());
    file.write_all(bytes(text_in));  // neither the buffer nor the length is aligned
    EXPECT_FALSE(file.direct());
    file.close();
  }
  File file = output::Input(path).take();
  ASSERT_TRUE(file.set_direct(true));
  std::string got(text_in.size() + 10, '\0');
  std::size_t n = 0;
  while (std::size_t r = file.read_some({reinterpret_cast<unsigned char*>(got.data()) + n + 1, 1000})) n += r;
  EXPECT_FALSE(file.direct());
  EXPECT_EQ(got.substr(1, n), text_in);
}

TEST(Writers, FailedWriteIsNotHashed) {
  File closed;  // no descriptor: every write fails
  Hashed<File> hashed(closed);
  EXPECT_THROW(hashed.write_all(bytes("abc")), IndexError);
  EXPECT_EQ(hashed.finish(), blob::hash_block({}));
}

TEST(SplitTarget, FollowsPathComponentRules) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"idx.bin", ".", "idx.bin"},
      {"a/idx.bin", "a", "idx.bin"},
      {"/idx.bin", "/", "idx.bin"},
      {"a/b/", "a", "b"},
      {"a/b/.", "a", "b"},
      {"a//b", "a", "b"},
      {"./x", ".", "x"},
      {"a/..", "a", "index"},
      {"..", ".", "index"},
      {".", ".", "index"},
      {"/", ".", "index"},
      {"", ".", "index"},
  };
  for (const Case& c : cases) {
    output::TargetParts parts = output::split_target(c.path);
    EXPECT_EQ(parts.dir, c.dir) << c.path;
    EXPECT_EQ(parts.name, c.name) << c.path;
  }
}

TEST(AtomicWriter, ReplacesContentAndKeepsPermissions) {
  TempDir dir;
  std::string target = dir / "idx.bin";
  write_file(target, "old content");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  int got = output::write_atomically_with(target, [](File& f) {
    EXPECT_EQ(f.position(), 0u);
    EXPECT_EQ(f.size(), 0u);
    BufWriter out(f);
    out.write_all(std::string_view("new"));
    out.flush();
    return 7;
  }, nothing_to_stop);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});

  // A new file gets 0666 less the creation mask.
  mode_t mask = ::umask(022);
  ::umask(mask);
  output::write_atomically_with(dir / "fresh", [](File& f) { f.write_all(std::string_view("x")); }, nothing_to_stop);
  EXPECT_EQ(mode_of(dir / "fresh"), 0666u & ~mask);
}

TEST(AtomicWriter, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  std::string target = dir / "idx.bin";
  write_file(target, "old content");

  // A content writer failing halfway, with bytes still in its buffer.
  EXPECT_THROW(output::write_atomically_with(target,
                                           [](File& f) {
                                             BufWriter out(f);
                                             out.write_all(std::string(10000, 'z'));
                                             out.write_all(std::string_view("pending"));
                                             throw IndexError::format("halfway");
                                           }, nothing_to_stop),
               IndexError);
  EXPECT_THROW(output::write_atomically_with(target, [](File&) -> int { throw std::runtime_error("other"); }, nothing_to_stop),
               std::runtime_error);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});

  // A missing directory: the creation's error, nothing created.
  try {
    output::write_atomically_with(dir / "no/such/idx.bin", [](File&) {}, nothing_to_stop);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.kind(), IndexError::Kind::Io);
    EXPECT_EQ(e.os_code(), 2);
  }
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});

  // A path that names no file, and a directory: the rename is bound to
  // fail, so it fails before the content is written (the rename's own
  // error), and the temporary file is gone. The directory part of "sub/.."
  // is "sub".
  ::mkdir((dir / "sub").c_str(), 0777);
  for (const std::string& path : {dir / "sub/..", dir / "sub", dir / "sub/"}) {
    bool wrote = false;
    try {
      output::write_atomically_with(path, [&](File&) { wrote = true; }, nothing_to_stop);
      ADD_FAILURE() << path;
    } catch (const IndexError& e) {
      EXPECT_EQ(e.kind(), IndexError::Kind::Io);
      EXPECT_NE(e.os_code(), 0) << path;
    }
    EXPECT_FALSE(wrote) << path;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"idx.bin", "sub"}));
  }
}

// Through a symbolic link the link's target is replaced, from beside it: the
// link stays a link (a relative one is read from its own directory, a chain
// is followed to its end, a dangling one creates what it names).
TEST(AtomicWriter, WritesThroughSymbolicLinks) {
  TempDir dir;
  ::mkdir((dir / "real").c_str(), 0777);
  ::mkdir((dir / "links").c_str(), 0777);
  write_file(dir / "real/idx", "old");
  ASSERT_EQ(::symlink("../real/idx", (dir / "links/one").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "links/one").c_str(), (dir / "two").c_str()), 0);
  ASSERT_EQ(::symlink("real/new", (dir / "dangling").c_str()), 0);
  for (const char* link : {"two", "links/one", "dangling"}) {
    output::write_atomically_with(dir / link, [&](File& f) { f.write_all(bytes(link)); }, nothing_to_stop);
    EXPECT_EQ(read_file(dir / link), link);
  }
  EXPECT_EQ(read_file(dir / "real/idx"), "links/one");
  EXPECT_EQ(read_file(dir / "real/new"), "dangling");
  struct stat st;
  for (const char* link : {"two", "links/one", "dangling"}) {
    ASSERT_EQ(::lstat((dir / link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"dangling", "links", "real", "two"}));

  // A loop is the system's error, and nothing is made.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  try {
    output::Output out(dir / "loop");
    ADD_FAILURE();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.os_code(), ELOOP);
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"dangling", "links", "loop", "real", "two"}));
}

// What could never be replaced is found when the output is made, before any
// work, at the step that would fail: a FIFO, a device or a socket is refused
// naming the path as given; a missing directory fails making the scratch
// directory; a directory fails the rename. Nothing is left, and each stays
// what it was.
TEST(AtomicWriter, TargetFaultsAreFoundBeforeTheWrite) {
  TempDir dir;
  using Step = output::Step;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
  ::mkdir((dir / "sub").c_str(), 0777);
  write_file(dir / "file", "old");
  struct Case {
    std::string path;
    std::optional<Step> step;
    int os_code;
    std::string message;
  };
  std::vector<Case> cases = {
      {dir / "fifo", Step::Special, 0, "the output `" + dir / "fifo" + "` is a FIFO: an index replaces only a regular file"},
      {dir / "to-fifo", Step::Special, 0,
       "the output `" + dir / "to-fifo" + "` is a FIFO: an index replaces only a regular file"},
      {dir / "absent/idx", Step::Create, ENOENT, ""},
      {dir / "file/idx", Step::Create, ENOTDIR, ""},
      {dir / "sub", Step::Replace, EISDIR, ""},
      {dir / "file", std::nullopt, 0, ""},
      {dir / "new", std::nullopt, 0, ""},
  };
  // A copy of /dev/null, where the process may make one.
  const bool device = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  if (device)
    cases.push_back({dir / "null", Step::Special, 0,
                     "the output `" + dir / "null" + "` is a character device: an index replaces only a regular file"});
  for (const Case& c : cases) {
    Step reached = Step::Create;
    std::optional<IndexError> error;
    try {
      output::Output out(c.path, &reached);
    } catch (const IndexError& e) {
      error = e;
    }
    ASSERT_EQ(error.has_value(), c.step.has_value()) << c.path;
    if (!error) continue;
    EXPECT_EQ(reached, *c.step) << c.path;
    EXPECT_EQ(error->kind(), IndexError::Kind::Io);
    EXPECT_EQ(error->os_code(), c.os_code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(error->message(), c.message);
    }
    bool wrote = false;
    EXPECT_THROW(output::write_atomically_with(c.path, [&](File&) { wrote = true; }, nothing_to_stop), IndexError);
    EXPECT_FALSE(wrote);
  }
  struct stat st;
  ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(read_file(dir / "file"), "old");
  if (device) {
    ASSERT_EQ(::lstat((dir / "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ::unlink((dir / "null").c_str());
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"fifo", "file", "sub", "to-fifo"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
}

namespace {

// Blobs to save: three bytes, and 80 MiB in one long piece and many short ones.
struct ShortBlob {
  mutable int written = 0;
  template <class W>
  void write_to(W& w) const {
    ++written;
    w.write_all(std::string_view("new"));
  }
};
struct LongBlob {
  mutable std::size_t written = 0;
  template <class W>
  void write_to(W& w) const {
    const std::vector<unsigned char> mib(std::size_t{1} << 20, 'x');
    // One piece of 40 MiB, then 40 of a MiB.
    const std::vector<unsigned char> forty(40 * mib.size(), 'y');
    w.write_all(forty);
    written += forty.size();
    for (int i = 0; i < 40; ++i) {
      w.write_all(mib);
      written += mib.size();
    }
  }
};

}  // namespace

// A save asks its stop probe before the temporary file is made and once the
// blob is written, just before the rename: a yes at either leaves the target
// as it was and nothing beside it.
TEST(AtomicWriter, SaveStopsBeforeItReplacesTheTarget) {
  TempDir dir;
  const std::string target = dir / "idx.bin";
  write_file(target, "old");
  // Asked before the temporary file, once it is written, before its flush
  // to storage and once it is on storage, just before the rename.
  for (int stop_at : {1, 2, 3, 4}) {
    SCOPED_TRACE(stop_at);
    const ShortBlob blob;
    int asked = 0;
    try {
      blob::save_blob(target, blob, [&] { return ++asked == stop_at; });
      FAIL();
    } catch (const IndexError& e) {
      EXPECT_EQ(e.display(), "io error: operation interrupted");
    }
    EXPECT_EQ(blob.written, stop_at == 1 ? 0 : 1);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});
  }
  int asked = 0;
  blob::save_blob(target, ShortBlob{}, [&] { return ++asked > 4; });
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(read_file(target), "new");
}

// A long blob is asked about every 16 MiB as it is written: a yes there
// stops the save partway, the target as it was.
TEST(AtomicWriter, SaveAsksAsALongBlobIsWritten) {
  TempDir dir;
  const std::string target = dir / "idx.bin";
  write_file(target, "old");
  int asked = 0;
  const LongBlob whole;
  blob::save_blob(target, whole, [&] { return ++asked == 0; });
  // Before, at 16, 32, 48, 64 and 80 MiB, once written, before the flush
  // and before the rename.
  EXPECT_EQ(asked, 9);
  EXPECT_EQ(std::filesystem::file_size(target), 80u << 20);
  write_file(target, "old");
  const LongBlob cut;
  asked = 0;
  EXPECT_THROW(blob::save_blob(target, cut, [&] { return ++asked == 4; }), IndexError);
  // Stopped at 48 MiB, in the short pieces.
  EXPECT_EQ(cut.written, 47u << 20);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});
}

// A save that spills nothing makes no directory: its new file is made
// without a name beside the output, named after it with the project's mark
// and a random part only for the rename. Where the system makes no unnamed
// file, it is made in the private scratch directory instead (a tmpfs and an
// ext4 both make one: the other road is the scratch tests').
TEST(AtomicWriter, ASmallSaveMakesNoDirectory) {
  TempDir dir;
  const std::string target = dir / "idx.bin";
  std::set<std::string> during;
  output::write_atomically_with(target, [&](File& f) {
    during = dir.names();
    f.write_all(std::string_view("ok"));
  }, nothing_to_stop);
  EXPECT_EQ(during, std::set<std::string>{});
  EXPECT_EQ(read_file(target), "ok");
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});
}

// A name that exists is skipped, never reused; when every name tried is
// taken the write gives up, leaving the target as it was.
TEST(AtomicWriter, TakenScratchNamesGiveUp) {
  TempDir dir;
  std::string target = dir / "idx.bin";
  write_file(target, "old");
  names_taken = 1;
  output::write_atomically_with(target, [](File& f) { f.write_all(std::string_view("ok")); }, nothing_to_stop);
  EXPECT_EQ(names_taken, 0);  // the one taken name was passed over
  EXPECT_EQ(read_file(target), "ok");
  names_taken = 1000;
  try {
    output::write_atomically_with(target, [](File& f) { f.write_all(std::string_view("never")); }, nothing_to_stop);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "io error: entity already exists");
  }
  EXPECT_EQ(names_taken, 1000 - 128);
  names_taken = 0;
  EXPECT_EQ(read_file(target), "ok");
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});
}

TEST(AtomicWriter, BareNameWritesInTheCurrentDirectory) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  output::write_atomically_with("bare.bin", [](File& f) { f.write_all(std::string_view("here")); }, nothing_to_stop);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(read_file(dir / "bare.bin"), "here");
  EXPECT_EQ(dir.names(), std::set<std::string>{"bare.bin"});
}

TEST(AtomicWriter, ContentWriterMaySeekResizeAndReadBack) {
  TempDir dir;
  output::write_atomically_with(dir / "f", [](File& f) {
    BufWriter out(f);
    out.write_all(std::string_view("....payload"));
    out.seek(0);
    out.write_all(std::string_view("HDR:"));
    out.flush();
    unsigned char back[4];
    f.read_exact_at(back, 0);
    EXPECT_EQ(std::string(back, back + 4), "HDR:");
    f.set_len(16);
    f.write_all_at(bytes("end!"), 12);
  }, nothing_to_stop);
  EXPECT_EQ(read_file(dir / "f"), std::string("HDR:payload\0end!", 16));
}

// The system's linkat, or a name found taken while names_taken lasts.
extern "C" int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) noexcept {
  static const auto call = reinterpret_cast<int (*)(int, const char*, int, const char*, int)>(::dlsym(RTLD_NEXT, "linkat"));
  if (names_taken > 0) {
    --names_taken;
    errno = EEXIST;
    return -1;
  }
  return call(olddirfd, oldpath, newdirfd, newpath, flags);
}

// The system's mkdirat, or a name found taken while names_taken lasts.
extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  static const auto call = reinterpret_cast<int (*)(int, const char*, mode_t)>(::dlsym(RTLD_NEXT, "mkdirat"));
  if (names_taken > 0) {
    --names_taken;
    errno = EEXIST;
    return -1;
  }
  return call(dirfd, path, mode);
}

// The system's fsetxattr, or a refusal of an access ACL while acls_refused.
extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  static const auto call =
      reinterpret_cast<int (*)(int, const char*, const void*, size_t, int)>(::dlsym(RTLD_NEXT, "fsetxattr"));
  if (acls_refused && std::string_view(name) == "system.posix_acl_access") {
    errno = EOPNOTSUPP;
    return -1;
  }
  return call(fd, name, value, size, flags);
}

// A replaced file's access ACL comes with its mode: a named user keeps
// access, and the owning group gains none (mode 0660 carries the ACL's mask,
// rw, while the group's own entry is r). Where the ACL cannot be given, the
// mode alone, its group bits narrowed to the group's entry: 0640.
TEST(AtomicWriter, AReplacedFileKeepsItsAccessAcl) {
  TempDir dir;
  const std::string target = dir / "idx.bin";
  write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0660), 0);
  // user::rw- user:65534:rw- group::r-- mask::rw- other::---
  std::string acl;
  auto le16 = [&](unsigned v) { acl += static_cast<char>(v & 0xff); acl += static_cast<char>(v >> 8); };
  auto entry = [&](unsigned tag, unsigned perm, std::uint32_t id) {
    le16(tag);
    le16(perm);
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((id >> (8 * i)) & 0xff);
  };
  acl = std::string("\x02\0\0\0", 4);
  entry(0x01, 6, 0xffffffffu);
  entry(0x02, 6, 65534);
  entry(0x04, 4, 0xffffffffu);
  entry(0x10, 6, 0xffffffffu);
  entry(0x20, 0, 0xffffffffu);
  if (::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "the file system takes no ACL";
  ASSERT_EQ(mode_of(target), 0660u);
  auto acl_of = [](const std::string& path) {
    std::string value(256, '\0');
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    return n < 0 ? std::string() : value.substr(0, static_cast<std::size_t>(n));
  };
  const std::string before = acl_of(target);
  output::write_atomically_with(target, [](File& f) { f.write_all(std::string_view("new")); }, nothing_to_stop);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(acl_of(target), before);
  EXPECT_EQ(mode_of(target), 0660u);

  acls_refused = true;
  output::write_atomically_with(target, [](File& f) { f.write_all(std::string_view("newer")); }, nothing_to_stop);
  acls_refused = false;
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(acl_of(target), "");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});
}

namespace {
// Changes of mode fail while this is set, as where the file system refuses
// them.
bool chmods_refused = false;
// An unnamed file's lock is found held while this is set: the new file is
// made in the scratch directory instead.
bool unnamed_refused = false;
}  // namespace

// The system's fchmod, or a refusal while chmods_refused.
extern "C" int fchmod(int fd, mode_t mode) noexcept {
  static const auto call = reinterpret_cast<int (*)(int, mode_t)>(::dlsym(RTLD_NEXT, "fchmod"));
  if (chmods_refused) {
    errno = EPERM;
    return -1;
  }
  return call(fd, mode);
}

// The system's flock, or a lock held elsewhere on a regular file while
// unnamed_refused.
extern "C" int flock(int fd, int operation) noexcept {
  static const auto call = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  struct stat st;
  if (unnamed_refused && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return call(fd, operation);
}

// A copy of the old file's mode that fails never leaves the new file wider
// than the old one, on either road (unnamed, or in the scratch directory):
// it is made with the old file's owner bits alone. The copy that succeeds
// gives the old mode.
TEST(AtomicWriter, AFailedCopyOfTheModeNeverWidensTheFile) {
  TempDir dir;
  const std::string target = dir / "idx.bin";
  const mode_t mask = ::umask(0);  // the bits a file is made with are the bits asked for
  for (const bool unnamed : {true, false}) {
    for (const mode_t old : {0600, 0640, 0644, 0400, 0444, 0604, 0660, 0755}) {
      SCOPED_TRACE(std::to_string(unnamed) + " " + std::to_string(old));
      for (const bool refused : {true, false}) {
        write_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), old), 0);
        chmods_refused = refused;
        unnamed_refused = !unnamed;
        std::size_t scratch = 0;
        output::write_atomically_with(target, [&](File& f) {
          scratch = dir.scratch_dirs().size();
          f.write_all(std::string_view("new"));
        }, nothing_to_stop);
        chmods_refused = unnamed_refused = false;
        EXPECT_EQ(scratch, unnamed ? 0u : 1u);
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(mode_of(target), refused ? old & 0600 : old);
        EXPECT_EQ(dir.names(), std::set<std::string>{"idx.bin"});
      }
    }
  }
  ::umask(mask);
}

// The piecewise fill of a blob's buffer: the bytes as written, in writes
// that straddle the pieces, its probe asked once a piece, and a write past
// the end refused as a broken invariant with nothing written.
TEST(SpanFill, WritesEveryByteAskingOnceAPiece) {
  const std::size_t piece = blob::SpanFill::PIECE;
  std::vector<unsigned char> src(3 * piece + 5);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + i / 251);
  std::vector<unsigned char> out(src.size());
  int asked = 0;
  const StopProbe probe([&] {
    ++asked;
    return false;
  });
  blob::SpanFill fill(out, probe);
  EXPECT_EQ(&fill.stop(), &probe);
  const std::size_t cuts[] = {0, 3, piece - 1, piece + 2, 3 * piece, src.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
    fill.write_all(std::span<const unsigned char>(src).subspan(cuts[i], cuts[i + 1] - cuts[i]));
  EXPECT_TRUE(fill.full());
  EXPECT_EQ(out, src);
  EXPECT_EQ(asked, 3);
  EXPECT_THROW(fill.write_all(std::span<const unsigned char>(src).first(1)), Panic);

  const StopProbe stop([] { return true; });
  blob::SpanFill stopped(out, stop);
  EXPECT_THROW(stopped.write_all(src), IndexError);
}
