#include "scratch_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

namespace quorvale::scratch {

std::atomic<std::uint64_t> SEQ{0};

namespace {

// ".{pid}.{seq}" with the counter's next value.
std::string numbered() {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%llu", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(SEQ.fetch_add(1, std::memory_order_relaxed)));
  return suffix;
}

// Tries names from `name_of()` until `create(name)` makes one (true) or
// fails otherwise (false, errno set, nothing left); a taken name (EEXIST)
// costs an attempt.
template <class Name, class Create>
std::string first_free(Name&& name_of, Create&& create) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    std::string name = name_of();
    if (create(name)) return name;
    if (errno != EEXIST) throw IndexError::last_os();
  }
  throw IndexError::io_kind(IoKind::AlreadyExists);
}

bool same(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the entry a creation just made and cannot keep; errno stays.
void give_up(const std::string& path, bool dir) noexcept {
  const int failed = errno;
  ::unlinkat(AT_FDCWD, path.c_str(), dir ? AT_REMOVEDIR : 0);
  errno = failed;
}

// Locks the scratch entry just made at `path`, open at `fd`, for as long as
// the descriptor stays open. A clean-up that saw the entry before it was
// locked may hold the lock or have removed the name already: the name is
// then given up as a taken one (false, errno EEXIST), and removed here while
// it still names what was made. A file system that takes no lock leaves the
// entry unlocked; a clean-up there cannot lock it either, so it keeps it.
// Any other failure removes the entry (false, errno set).
bool hold(int fd, const std::string& path, bool dir) noexcept {
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  const bool locked = rc == 0;
  if (!locked && errno != EWOULDBLOCK) return true;
  struct stat made, named;
  if (::fstat(fd, &made) != 0) {
    give_up(path, dir);
    return false;
  }
  const bool still = ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same(made, named);
  if (locked && still) return true;
  if (still) ::unlinkat(AT_FDCWD, path.c_str(), dir ? AT_REMOVEDIR : 0);
  errno = EEXIST;
  return false;
}

// `dir` (ending in a separator) and `name` cut to leave room for `suffix`.
std::string fitted(const std::string& dir, std::string_view name, std::size_t limit, const std::string& suffix) {
  std::string path = dir;
  path += fit_stem(name, suffix.size(), limit);
  path += suffix;
  return path;
}

}  // namespace

std::size_t name_max(const std::string& dir) {
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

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

std::pair<File, std::string> create_file_beside(const std::string& target, const char* ext) {
  const blob::TargetParts parts = blob::split_target(target);
  std::string dir = parts.dir;
  const std::size_t limit = name_max(dir);
  if (dir.back() != '/') dir += '/';
  File file;
  std::string path = first_free([&] { return fitted(dir, parts.name, limit, numbered() + ext); },
                                [&](const std::string& name) {
                                  int fd;
                                  do fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                                  while (fd < 0 && errno == EINTR);
                                  if (fd < 0) return false;
                                  File made(fd);
                                  if (!hold(fd, name, false)) return false;
                                  file = std::move(made);
                                  return true;
                                });
  return {std::move(file), std::move(path)};
}

std::pair<File, std::string> make_dir(const std::string& base) {
  const std::size_t slash = base.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
  const std::string_view name = std::string_view(base).substr(dir.size());
  const std::size_t limit = name_max(dir.empty() ? "." : dir);
  File held;
  std::string path = first_free([&] { return fitted(dir, name, limit, numbered() + ".runs"); },
                                [&](const std::string& made) {
                                  int rc;
                                  // Private: what a build spills is its keys.
                                  do rc = ::mkdir(made.c_str(), 0700);
                                  while (rc != 0 && errno == EINTR);
                                  if (rc != 0) return false;
                                  int fd;
                                  do fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                                  while (fd < 0 && errno == EINTR);
                                  if (fd < 0) {
                                    // Gone at once: a clean-up took it, as it would a taken name.
                                    if (errno == ENOENT) errno = EEXIST;
                                    else give_up(made, true);
                                    return false;
                                  }
                                  File opened(fd);
                                  if (!hold(fd, made, true)) return false;
                                  held = std::move(opened);
                                  return true;
                                });
  return {std::move(held), std::move(path)};
}

const std::string& Dir::path() {
  if (!path_) std::tie(held_, path_) = make_dir(base_);
  return *path_;
}

namespace {

// The extensions of scratch names: the atomic writer's temporary file, the
// perfect-hash spill file, the command line's copy of keys that arrive
// once, and the spill directories.
constexpr std::string_view FILE_EXTS[] = {".tmp", ".spill", ".keys"};
constexpr std::string_view DIR_EXT = ".runs";

// A decimal number as "%ld"/"%llu" writes one: digits, no leading zero.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Where the stem ends in `name` when it has the shape of a scratch name
// with extension `ext` ("{stem}.{pid}.{seq}{ext}"), and the process id.
std::optional<std::pair<std::size_t, long>> scratch_shape(std::string_view name, std::string_view ext) {
  if (!name.ends_with(ext)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - ext.size());
  const std::size_t seq_dot = rest.rfind('.');
  if (seq_dot == std::string_view::npos || !number(rest.substr(seq_dot + 1))) return std::nullopt;
  const std::size_t pid_dot = rest.rfind('.', seq_dot == 0 ? 0 : seq_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot == seq_dot) return std::nullopt;
  const std::optional<std::uint64_t> pid = number(rest.substr(pid_dot + 1, seq_dot - pid_dot - 1));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(LONG_MAX)) return std::nullopt;
  return std::pair(pid_dot, static_cast<long>(*pid));
}

// An entry shaped like the scratch of another process than ours: its name,
// where its stem ends, and whether it names a directory.
struct Shaped {
  std::string name;
  std::size_t stem_len;
  bool dir;
};

std::optional<Shaped> shaped(std::string_view name, long self) {
  bool dir = true;
  auto found = scratch_shape(name, DIR_EXT);
  for (std::size_t i = 0; !found && i < std::size(FILE_EXTS); ++i) {
    found = scratch_shape(name, FILE_EXTS[i]);
    dir = false;
  }
  // Our own names are passed over: where locks are emulated by per-process
  // ones, our own lock would not keep us out.
  if (!found || found->second == self) return std::nullopt;
  return Shaped{std::string(name), found->first, dir};
}

// Whether `entry` is a scratch name of the output named `stem_name` in a
// directory taking names of `limit` bytes.
bool names_scratch_of(const Shaped& entry, std::string_view stem_name, std::size_t limit) {
  return std::string_view(entry.name).substr(0, entry.stem_len) ==
         fit_stem(stem_name, entry.name.size() - entry.stem_len, limit);
}

// What the last listing of a large directory found: the entries shaped
// like another process's scratch, of any output. Such a directory is listed
// again once LISTING_SPAN times its last listing's time has passed since: a
// directory of 10^5 entries (20 ms a listing) about once a second, so that
// many saves into one large directory spend a small share of their time
// listing it, not a whole listing each. What dead builds leave meanwhile
// goes with the next listing. A listing shorter than REMEMBERED (a directory
// of a few thousand entries) is not kept: such a directory is listed at
// every write.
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

// The shaped entries of the directory open at `dfd`, from a listing still
// fresh or a new one.
std::vector<Shaped> shaped_entries(int dfd, long self) {
  struct stat dir;
  if (::fstat(dfd, &dir) != 0) return {};
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> lock(listings_mutex);
    for (const Listing& l : listings)
      if (l.dev == dir.st_dev && l.ino == dir.st_ino && now < l.fresh_until) return l.entries;
  }
  const int listing = ::dup(dfd);  // fdopendir takes the descriptor
  if (listing < 0) return {};
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return {};
  }
  std::vector<Shaped> entries;
  try {
    while (struct dirent* e = ::readdir(d))
      if (std::optional<Shaped> s = shaped(e->d_name, self)) entries.push_back(std::move(*s));
  } catch (...) {
    // Memory for the names: those found go now, the rest with a later build;
    // nothing is remembered of a listing cut short.
    ::closedir(d);
    return entries;
  }
  ::closedir(d);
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

using Ids = std::vector<std::pair<dev_t, ino_t>>;

// The files every Keep of this process names, one entry a naming.
constinit std::mutex kept_mutex;
constinit Ids kept_ids;

Ids kept_now() {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  return kept_ids;
}

bool is_kept(const struct stat& st, const Ids& kept) noexcept {
  return std::find(kept.begin(), kept.end(), std::pair(st.st_dev, st.st_ino)) != kept.end();
}

// Whether an entry is what a build of ours makes under such a name.
bool ours(const struct stat& st, bool dir, uid_t me) noexcept {
  return st.st_uid == me && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// Removes from the directory open at `fd` the entries we own, each
// relative to that descriptor: unlinkat removes a link itself, never what
// it leads to. Scratch directories hold files only; a directory found in
// one stays, and so does a file a Keep names.
void clear(int fd, uid_t me, const Ids& kept) noexcept {
  const int listing = ::dup(fd);  // fdopendir takes the descriptor; the lock stays with fd
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == me && !S_ISDIR(st.st_mode) &&
        !is_kept(st, kept))
      ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

// Removes the entry `name` of the directory open at `dfd` when it is one of
// ours (checked before it is opened, so that no device is), its lock is
// free, and the name still names what was opened and checked. The open
// follows no link, waits on no FIFO and takes no terminal.
void remove_if_dead(int dfd, const char* name, bool dir, uid_t me, const Ids& kept) noexcept {
  struct stat seen;
  if (::fstatat(dfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !ours(seen, dir, me) || is_kept(seen, kept)) return;
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
  // A file for reading and writing where we may: where locks are emulated
  // by byte-range ones (NFS), only such a descriptor takes an exclusive
  // one. A temporary file takes its target's mode, which may deny its
  // owner reading or writing.
  int fd = -1;
  for (const int access : {O_RDWR, O_RDONLY, O_WRONLY}) {
    if (dir && access != O_RDONLY) continue;
    fd = ::openat(dfd, name, access | flags);
    if (fd >= 0 || errno != EACCES) break;
  }
  if (fd < 0) return;
  struct stat opened, named;
  if (::fstat(fd, &opened) == 0 && same(seen, opened) && ours(opened, dir, me) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (dir) clear(fd, me, kept);
    if (::fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same(named, opened))
      ::unlinkat(dfd, name, dir ? AT_REMOVEDIR : 0);
  }
  ::close(fd);
}

// Whether only we and root may rename the entries of a directory: it is
// ours or root's, and sticky or writable by its owner alone. Elsewhere its
// owner (or anyone who may write it) can move one of our own directories
// under a spill directory's name, and emptying that would delete files
// they could never delete themselves; such leftovers stay.
bool entries_stay_put(int dfd, uid_t me) noexcept {
  struct stat d;
  if (::fstat(dfd, &d) != 0) return false;
  return (d.st_uid == me || d.st_uid == 0) && ((d.st_mode & S_ISVTX) != 0 || (d.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

}  // namespace

Keep::Keep(std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
  }
  const std::lock_guard<std::mutex> lock(kept_mutex);
  kept_ids.insert(kept_ids.end(), ids_.begin(), ids_.end());
}

Keep::~Keep() {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  for (const auto& id : ids_) {
    const auto at = std::find(kept_ids.begin(), kept_ids.end(), id);
    if (at != kept_ids.end()) kept_ids.erase(at);
  }
}

void remove_left_by_dead(const std::string& target) noexcept {
  try {
    const blob::TargetParts parts = blob::split_target(target);
    const std::size_t limit = name_max(parts.dir);
    const Ids kept = kept_now();
    int dfd;
    do dfd = ::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dfd < 0 && errno == EINTR);
    if (dfd < 0) return;
    const File dir(dfd);
    const uid_t me = ::geteuid();
    const bool dirs_too = entries_stay_put(dfd, me);
    for (const Shaped& entry : shaped_entries(dfd, static_cast<long>(::getpid())))
      if (names_scratch_of(entry, parts.name, limit) && (dirs_too || !entry.dir))
        remove_if_dead(dfd, entry.name.c_str(), entry.dir, me, kept);
  } catch (...) {
    // Memory for the names: what stays is removed by a later build.
  }
}

void Dir::remove() noexcept {
  if (path_ && held_.is_open()) {
    clear(held_.fd(), ::geteuid(), {});
    struct stat opened, named;
    if (::fstat(held_.fd(), &opened) == 0 && ::fstatat(AT_FDCWD, path_->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same(opened, named))
      ::rmdir(path_->c_str());
  }
  held_ = File();
  path_.reset();
}

}  // namespace quorvale::scratch
