// Scratch directories: their names, their making and locking, their removal,
// and the clean-up of what dead builds left.
//
// A scratch directory is held open and locked (flock, exclusive) by its
// maker for as long as it lives: the lock, released by the system with the
// descriptor on any exit, is what tells a live build's scratch from a dead
// one's, in this PID namespace or another, on this host or another. Its
// name carries the project's word and a random part, so that no name a user
// writes by chance is ever taken for a dead build's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "output/detail.hpp"
#include "output/output.hpp"

namespace quorvale::output {

namespace detail {

namespace {

// ".quorvale-" and 16 hex digits.
constexpr std::size_t RANDOM_DIGITS = 16;
constexpr std::size_t SUFFIX_LEN = 1 + MARK.size() + 1 + RANDOM_DIGITS;

std::uint64_t mix(std::uint64_t z) noexcept {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A fresh random part: a secret of the process's, drawn once, mixed with a
// counter and the process id (a forked child draws apart from its parent).
std::uint64_t random_part() noexcept {
  static const std::uint64_t secret = [] {
    std::uint64_t s = 0;
    if (::getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
      s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<std::uintptr_t>(&s);
    }
    return s;
  }();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return mix(secret ^ mix(n ^ (static_cast<std::uint64_t>(::getpid()) << 40)));
}

std::string suffix() {
  char s[SUFFIX_LEN + 1];
  std::snprintf(s, sizeof s, ".%.*s-%016llx", static_cast<int>(MARK.size()), MARK.data(),
                static_cast<unsigned long long>(random_part()));
  return std::string(s, SUFFIX_LEN);
}

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Where the stem ends in `name` when it bears our mark: "{stem}.quorvale-{16 hex}".
std::optional<std::size_t> marked(std::string_view name) noexcept {
  if (name.size() < SUFFIX_LEN) return std::nullopt;
  const std::size_t at = name.size() - SUFFIX_LEN;
  std::string_view rest = name.substr(at);
  if (rest[0] != '.' || rest.substr(1, MARK.size()) != MARK || rest[1 + MARK.size()] != '-') return std::nullopt;
  for (const char c : rest.substr(2 + MARK.size()))
    if (!is_hex(c)) return std::nullopt;
  return at;
}

std::size_t name_max(int dir) noexcept {
  const long limit = ::fpathconf(dir, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// Gives up a directory just made and not kept; errno stays.
void give_up(int parent, const std::string& name) noexcept {
  const int failed = errno;
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  errno = failed;
}

// Removes the entries of the directory open at `fd` that we own, `depth`
// levels of folders down at most; a folder is emptied first. Nothing kept
// goes, nor, where `in_use` is given (a dead build's directory), a file
// this process has open or mapped.
void clear_owned(int fd, uid_t me, int depth, InUse* in_use) noexcept {
  const int listing = ::dup(fd);  // fdopendir takes the descriptor; the caller keeps fd
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me || is_kept(st)) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (!in_use || !in_use->holds(st, e->d_name)) ::unlinkat(fd, e->d_name, 0);
      continue;
    }
    if (depth == 0) continue;
    const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    struct stat opened;
    if (::fstat(sub, &opened) == 0 && same(opened, st)) {
      clear_owned(sub, me, depth - 1, in_use);
      ::unlinkat(fd, e->d_name, AT_REMOVEDIR);
    }
    ::close(sub);
  }
  ::closedir(d);
}

// Levels of folders inside a scratch directory (a sort's runs folder).
constexpr int DEPTH = 2;

}  // namespace

bool same(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

File open_dir(int at, const std::string& path, bool* readable) {
  int fd = retried([&] { return ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  bool read = fd >= 0;
  // A directory we may search but not read (mode 0300) is still written into.
  if (fd < 0 && errno == EACCES) fd = retried([&] { return ::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) throw_os();
  if (readable) *readable = read;
  return File(fd);
}

Made make_scratch(int parent, std::string_view stem) {
  // The name is cut to the directory's limit only when the system refuses it.
  std::optional<std::size_t> limit;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    std::string name(limit ? fit_stem(stem, SUFFIX_LEN, *limit) : stem);
    name += suffix();
    if (retried([&] { return ::mkdirat(parent, name.c_str(), 0700); }) != 0) {
      if (errno == ENAMETOOLONG && !limit) {
        limit = name_max(parent);
        --attempt;
        continue;
      }
      if (errno == EEXIST) continue;
      throw_os();
    }
    const int fd = retried([&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      // Gone at once (a clean-up took it), or something else under its name
      // already (one who may write the directory swapped it): a taken name.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      give_up(parent, name);
      throw_os();
    }
    Made made{File(fd), std::move(name), {}};
    const int rc = retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    // A file system that takes no lock leaves the directory unlocked; a
    // clean-up there cannot lock it either, so it keeps it.
    if (rc != 0 && errno == EWOULDBLOCK) continue;  // a clean-up holds it: it goes, as a taken name
    if (::fstat(fd, &made.st) != 0) {
      give_up(parent, made.name);
      throw_os();
    }
    // A clean-up that removed it before the lock leaves it unlinked.
    if (made.st.st_nlink == 0) continue;
    keep_id(made.st.st_dev, made.st.st_ino);
    return made;
  }
  throw IndexError::io_kind(IoKind::AlreadyExists);
}

namespace {

// How an unnamed file is given a name: through its descriptor where the
// process may (CAP_DAC_READ_SEARCH), else through /proc/self/fd; 0 where
// neither serves, decided once.
int naming() noexcept {
  static const int how = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0 &&
        (data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & CAP_TO_MASK(CAP_DAC_READ_SEARCH)) != 0)
      return 1;
    return ::access("/proc/self/fd", X_OK) == 0 ? 2 : 0;
  }();
  return how;
}

}  // namespace

File open_unnamed(int parent, mode_t mode) {
  if (naming() == 0) return File();
  const int fd = retried([&] { return ::openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
  if (fd < 0) return File();
  File file(fd);
  // Live while held: its name, once it has one, is never taken for a dead
  // build's.
  if (retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK) return File();
  return file;
}

std::string name_unnamed(int fd, int parent, std::string_view stem) {
  std::optional<std::size_t> limit;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    std::string name(limit ? fit_stem(stem, SUFFIX_LEN, *limit) : stem);
    name += suffix();
    int rc = naming() == 1 ? ::linkat(fd, "", parent, name.c_str(), AT_EMPTY_PATH) : -1;
    if (naming() != 1 || (rc != 0 && (errno == ENOENT || errno == EPERM)))
      rc = ::linkat(AT_FDCWD, self, parent, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0) return name;
    if (errno == ENAMETOOLONG && !limit) {
      limit = name_max(parent);
      --attempt;
      continue;
    }
    if (errno != EEXIST) throw_os();
  }
  throw IndexError::io_kind(IoKind::AlreadyExists);
}

void clear(int fd) noexcept { clear_owned(fd, ::geteuid(), DEPTH, nullptr); }

void remove_scratch(int parent, const std::string& name, int fd) noexcept {
  clear(fd);
  struct stat opened, named;
  if (::fstat(fd, &opened) != 0) return;
  drop_id(opened.st_dev, opened.st_ino);
  if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same(opened, named))
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

namespace {

// A marked entry of some output: its name and where its stem ends.
struct Shaped {
  std::string name;
  std::size_t stem_len;
};

// What the last listing of a large directory found: the marked entries, of
// any output. Such a directory is listed again once LISTING_SPAN times its
// last listing's time has passed since: a directory of 10^5 entries (20 ms a
// listing) about once a second, so that many saves into one large directory
// spend a small share of their time listing it, not a whole listing each.
// What dead builds leave meanwhile goes with the next listing. A listing
// shorter than REMEMBERED (a directory of a few thousand entries) is not
// kept: such a directory is listed at every write.
struct Listing {
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::steady_clock::time_point fresh_until;
  std::vector<Shaped> entries;
};
constexpr int LISTING_SPAN = 64;
constexpr std::chrono::steady_clock::duration REMEMBERED = std::chrono::milliseconds(1);
constexpr std::size_t LISTINGS = 8;  // directories remembered; the stalest gives way
constinit std::mutex listings_mutex;
constinit std::vector<Listing> listings;

// The marked entries of the directory open at `dfd` (whose status is `dir`),
// from a listing still fresh or a new one.
std::vector<Shaped> marked_entries(int dfd, const struct stat& dir) {
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> lock(listings_mutex);
    for (const Listing& l : listings)
      if (l.dev == dir.st_dev && l.ino == dir.st_ino && now < l.fresh_until) return l.entries;
  }
  // Read through the directory's own descriptor (its offset is ours alone:
  // every other use of it names a file relative to it).
  if (::lseek(dfd, 0, SEEK_SET) != 0) return {};
  std::vector<Shaped> entries;
  alignas(8) char buf[16384];
  try {
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
      if (got <= 0) break;  // the end, or an error: what was found goes now
      for (long at = 0; at < got;) {
        struct dirent64 e;
        std::memcpy(&e, buf + at, offsetof(struct dirent64, d_name));
        const std::string_view name(buf + at + offsetof(struct dirent64, d_name));
        if (std::optional<std::size_t> stem = marked(name)) entries.push_back({std::string(name), *stem});
        at += e.d_reclen;
      }
    }
  } catch (...) {
    // Memory for the names: those found go now, the rest with a later build;
    // nothing is remembered of a listing cut short.
    return entries;
  }
  const auto done = std::chrono::steady_clock::now();
  if (done - now < REMEMBERED) return entries;
  try {
    const std::lock_guard<std::mutex> lock(listings_mutex);
    Listing* slot = nullptr;
    for (Listing& l : listings)
      if (l.dev == dir.st_dev && l.ino == dir.st_ino) slot = &l;
    if (!slot && listings.size() < LISTINGS) slot = &listings.emplace_back();
    if (!slot)
      slot = &*std::min_element(listings.begin(), listings.end(),
                                [](const Listing& a, const Listing& b) { return a.fresh_until < b.fresh_until; });
    slot->dev = dir.st_dev;
    slot->ino = dir.st_ino;
    slot->fresh_until = done + (done - now) * LISTING_SPAN;
    slot->entries = entries;
  } catch (...) {
    // Memory: the directory is listed again next time.
  }
  return entries;
}

// Whether `entry` is a scratch name of the output named `stem` in a
// directory taking names of `limit` bytes.
bool names_scratch_of(const Shaped& entry, std::string_view stem, std::size_t limit) {
  const std::string_view own = std::string_view(entry.name).substr(0, entry.stem_len);
  return own == stem || own == fit_stem(stem, SUFFIX_LEN, limit);
}

// Removes the marked entry `name` of the directory open at `dfd` when it is
// a directory (`dirs_too`) or a regular file of ours (checked before it is
// opened, so that no device is), not one this process keeps, its lock is
// free, and the name still names what was opened and checked. A file this
// process has open or mapped stays (looked up before this open, which would
// count). The open follows no link, waits on no FIFO and takes no terminal.
void remove_if_dead(int dfd, const char* name, uid_t me, bool dirs_too, InUse& in_use) noexcept {
  struct stat seen;
  if (::fstatat(dfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || seen.st_uid != me || is_kept(seen)) return;
  const bool dir = S_ISDIR(seen.st_mode);
  if (dir ? !dirs_too : !S_ISREG(seen.st_mode)) return;
  if (!dir && in_use.holds(seen, name)) return;
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
  // A file for reading and writing where we may: where locks are emulated
  // by byte-range ones (NFS), only such a descriptor takes an exclusive
  // one. A new file takes its output's mode, which may deny its owner
  // reading or writing.
  int fd = -1;
  for (const int access : {O_RDWR, O_RDONLY, O_WRONLY}) {
    if (dir && access != O_RDONLY) continue;
    fd = ::openat(dfd, name, access | flags);
    if (fd >= 0 || errno != EACCES) break;
  }
  if (fd < 0) return;
  struct stat opened, named;
  if (::fstat(fd, &opened) == 0 && same(seen, opened) && opened.st_uid == me &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (dir) clear_owned(fd, me, DEPTH, &in_use);
    if (::fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same(named, opened))
      ::unlinkat(dfd, name, dir ? AT_REMOVEDIR : 0);
  }
  ::close(fd);
}

// Whether only we and root may rename the entries of a directory: it is
// ours or root's, and sticky or writable by its owner alone. Elsewhere its
// owner (or anyone who may write it) can move one of our own directories
// under a marked name, and emptying that would delete files they could
// never delete themselves; such leftovers stay.
bool entries_stay_put(const struct stat& d, uid_t me) noexcept {
  return (d.st_uid == me || d.st_uid == 0) && ((d.st_mode & S_ISVTX) != 0 || (d.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

}  // namespace

void remove_left_by_dead(int parent, std::string_view stem) noexcept {
  try {
    struct stat dir;
    const uid_t me = ::geteuid();
    if (::fstat(parent, &dir) != 0) return;
    // Files go wherever they lie (anyone who may rename them may remove
    // them); directories only where nobody else may rename them.
    const bool dirs_too = entries_stay_put(dir, me);
    std::optional<std::size_t> limit;
    InUse in_use;
    for (const Shaped& entry : marked_entries(parent, dir)) {
      if (entry.stem_len != stem.size() || entry.name.compare(0, stem.size(), stem) != 0) {
        // A stem cut to fit the directory's names.
        if (entry.stem_len >= stem.size()) continue;
        if (!limit) limit = name_max(parent);
        if (!names_scratch_of(entry, stem, *limit)) continue;
      }
      remove_if_dead(parent, entry.name.c_str(), me, dirs_too, in_use);
    }
  } catch (...) {
    // Memory for the names: what stays is removed by a later build.
  }
}

}  // namespace detail

std::string_view fit_stem(std::string_view stem, std::size_t suffix, std::size_t limit) noexcept {
  if (stem.size() + suffix <= limit) return stem;
  const std::size_t room = suffix < limit ? limit - suffix : 0;
  auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(stem[at]) & 0xC0) == 0x80; };
  // Back to the first byte of the sequence the cut would split: at most
  // three continuation bytes (more are no UTF-8, cut where they fall).
  std::size_t keep = room;
  while (keep > 0 && room - keep < 3 && continues(keep)) --keep;
  return stem.substr(0, continues(keep) ? room : keep);
}

}  // namespace quorvale::output
