// What an output's path resolves to, once, and what the new file takes from
// the file it replaces.
#include "output/target.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "output/detail.hpp"

namespace quorvale::output {

using detail::retried;
using detail::throw_os;

TargetParts split_target(const std::string& path) {
  // Components are read as a path library that ignores trailing separators
  // and "." components after the first would read them: "a/b/" and "a/b/."
  // both name "b" in "a".
  std::string s = path;
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.pop_back();
      continue;
    }
    break;
  }
  TargetParts parts{".", "index"};
  if (s.empty() || s.find_first_not_of('/') == std::string::npos) return parts;  // empty or the root
  std::size_t slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  std::string prefix = slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
  if (last != "." && last != "..") parts.name = last;
  if (!prefix.empty()) {
    std::size_t keep = prefix.find_last_not_of('/');
    parts.dir = keep == std::string::npos ? std::string("/") : prefix.substr(0, keep + 1);
  }
  return parts;
}

namespace {

constexpr int MAX_LINKS = 40;  // the system's own limit on the links of one resolution
constexpr const char* ACL_ACCESS = "system.posix_acl_access";
constexpr const char* THROUGH_REFUSED_LINK =
    "reached through another user's link in a sticky directory that anyone may write: "
    "the system would not follow it, and neither does an index";

// What stands at a target that no rename may replace, or nothing for a
// regular file, a directory or no file at all.
const char* special_file(const struct stat& st) noexcept {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return nullptr;
}

// Whether a path ends in no file name: empty, a trailing separator, or a
// last component "." or "..". A rename of a file over it cannot succeed.
bool names_no_file(std::string_view path) noexcept {
  if (path.empty() || path.back() == '/') return true;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  return last == "." || last == "..";
}

bool may_override_sticky() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// The kernel's protected_symlinks rule, applied whatever the sysctl says: a
// link is followed when its owner is the follower, when its directory is
// not both sticky and writable by all, or when the directory's owner owns
// the link too.
bool may_follow(const struct stat& link, const struct stat& dir) noexcept {
  if (link.st_uid == ::geteuid()) return true;
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return dir.st_uid == link.st_uid;
}

// Whether the directory open at `fd` is this process's (or this thread's)
// table of descriptors under /proc.
bool is_own_descriptor_table(int fd) noexcept {
  struct stat dir, own;
  if (::fstat(fd, &dir) != 0) return false;
  for (const char* table : {"/proc/self/fd", "/proc/thread-self/fd"})
    if (::fstatat(AT_FDCWD, table, &own, 0) == 0 && detail::same(dir, own)) return true;
  return false;
}

// The text of the link `name` in the directory open at `dir` (of the link
// open at `dir` itself, for an empty name).
std::string read_link(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) throw_os();
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The access ACL of the file `name` in the directory open at `dir`, read
// through this process's table of descriptors without following a link;
// nothing when it has none or it cannot be read.
std::optional<std::vector<unsigned char>> access_acl(int dir, const std::string& name) {
  char at[64];
  std::snprintf(at, sizeof at, "/proc/self/fd/%d/", dir);
  const std::string path = at + name;
  std::vector<unsigned char> value(128);
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = ::lgetxattr(path.c_str(), ACL_ACCESS, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno != ERANGE) break;
    const ssize_t need = ::lgetxattr(path.c_str(), ACL_ACCESS, nullptr, 0);
    if (need <= 0) break;
    value.resize(static_cast<std::size_t>(need));
  }
  if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return std::nullopt;
  // No /proc: through a descriptor of the file itself, where we may read it.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  value.assign(4096, 0);
  const ssize_t n = ::fgetxattr(fd, ACL_ACCESS, value.data(), value.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// The permissions of the owning group's entry of an access ACL (a header of
// 4 bytes, then entries of a 16-bit tag, 16-bit permissions and a 32-bit
// id, little-endian); nothing when it has none.
std::optional<mode_t> group_entry(const std::vector<unsigned char>& acl) noexcept {
  constexpr unsigned GROUP_OBJ = 0x04;
  for (std::size_t at = 4; at + 8 <= acl.size(); at += 8)
    if ((acl[at] | (acl[at + 1] << 8)) == GROUP_OBJ) return static_cast<mode_t>((acl[at + 2] | (acl[at + 3] << 8)) & 7);
  return std::nullopt;
}

IndexError special(const std::string& path, const std::string& what) {
  return IndexError::io(IoKind::InvalidInput, "the output `" + path + "` is " + what);
}

// `name` in the directory open at `at`, opened as a path only with `flags`
// more.
File open_path(int at, const char* name, int flags) {
  const int fd = retried([&] { return ::openat(at, name, O_PATH | O_CLOEXEC | flags); });
  if (fd < 0) throw_os();
  return File(fd);
}

// The directory `path` names from `at`, for reading, where no link lies on
// the way: the system's own walk, told to follow none. Closed where it does
// not open, for whatever reason (a link on the way, a system without the
// call): the walk by hand then finds what stands there.
File open_without_links(int at, const std::string& path) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = retried([&] { return ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how); });
  if (fd >= 0) return File(static_cast<int>(fd));
#else
  (void)at;
  (void)path;
#endif
  return File();
}

// Pushes the components of `path` to walk on `todo`, the first on top; "."
// and empty ones walk nowhere.
void push_components(std::vector<std::string>& todo, std::string_view path) {
  const std::size_t below = todo.size();
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    if (!component.empty() && component != ".") todo.emplace_back(component);
    at = end + 1;
  }
  std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(below), todo.end());
}

}  // namespace

File walk_to_dir(int at, const std::string& path, int& links, bool* readable) {
  if (path.size() >= PATH_MAX) throw IndexError::os(ENAMETOOLONG);
  if (File dir = open_without_links(at, path); dir.is_open()) {
    if (readable) *readable = true;
    return dir;
  }
  // Hop by hop, each component opened as a path relative to the directory
  // before it without following a link; a link is read through its own
  // descriptor, and its text walked in its place. Past each link, what is
  // left is tried as a whole first, without links, as the path was.
  std::vector<std::string> todo;
  push_components(todo, path);
  File held;  // the directory reached, once the walk has opened one
  int cur = at;
  const auto enter = [&](File dir) {
    held = std::move(dir);
    cur = held.fd();
  };
  const auto rest_without_links = [&] {
    if (todo.empty()) return File();
    std::string rest;
    for (auto c = todo.rbegin(); c != todo.rend(); ++c) (rest += *c) += '/';
    return open_without_links(cur, rest);
  };
  if (!path.empty() && path.front() == '/') enter(open_path(AT_FDCWD, "/", O_DIRECTORY));
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      enter(open_path(cur, "..", O_DIRECTORY));
      continue;
    }
    File next = open_path(cur, name.c_str(), O_NOFOLLOW);
    struct stat st;
    if (::fstat(next.fd(), &st) != 0) throw_os();
    if (S_ISDIR(st.st_mode)) {
      enter(std::move(next));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) throw IndexError::os(ENOTDIR);
    if (++links > MAX_LINKS) throw IndexError::os(ELOOP);
    struct stat dir;
    if (::fstatat(cur, "", &dir, AT_EMPTY_PATH) != 0) throw_os();
    if (!may_follow(st, dir)) throw RefusedLink{};
    struct statfs fs;
    if (::fstatfs(next.fd(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      // The system's own links (a process's directory, its working
      // directory, its descriptors) lead where their text may not: the
      // system follows them, as its walk would.
      enter(open_path(cur, name.c_str(), O_DIRECTORY));
    } else {
      const std::string text = read_link(next.fd(), "");
      if (text.empty()) throw IndexError::os(ENOENT);
      if (text.front() == '/') enter(open_path(AT_FDCWD, "/", O_DIRECTORY));
      push_components(todo, text);
    }
    if (File dir = rest_without_links(); dir.is_open()) {
      if (readable) *readable = true;
      return dir;
    }
  }
  // Opened again for reading (listing, flushing); a directory we may search
  // but not read (mode 0300) is still written into.
  const int fd = retried([&] { return ::openat(cur, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd >= 0) {
    if (readable) *readable = true;
    return File(fd);
  }
  if (errno != EACCES) throw_os();
  if (!held.is_open()) held = open_path(cur, ".", O_DIRECTORY);
  if (readable) *readable = false;
  return held;
}

IndexError refused_on_the_way(const std::string& subject) {
  return IndexError::io(IoKind::InvalidInput, subject + " a directory " + THROUGH_REFUSED_LINK);
}

namespace {

Target resolve_walk(const std::string& path, const std::function<void(Step)>& step) {
  const TargetParts parts = split_target(path);
  Target t;
  int links = 0;
  t.dir = walk_to_dir(AT_FDCWD, parts.dir, links, &t.readable);
  t.stem = parts.name;
  if (names_no_file(path)) {
    t.no_name.emplace(Target::NoName{File(), path});
    return t;
  }
  t.name = parts.name;
  std::optional<struct stat> dir_st;
  for (;;) {
    struct stat st;
    if (::fstatat(t.dir.fd(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) break;  // a new file
      throw_os();
    }
    if (!S_ISLNK(st.st_mode)) {
      if (const char* what = special_file(st)) {
        step(Step::Special);
        throw special(path, std::string(what) + ": an index replaces only a regular file");
      }
      if (S_ISDIR(st.st_mode)) t.refused = EISDIR;
      else t.old = st;
      break;
    }
    if (++links > MAX_LINKS) throw IndexError::os(ELOOP);
    if (!dir_st) {
      dir_st.emplace();
      if (::fstat(t.dir.fd(), &*dir_st) != 0) throw_os();
    }
    if (is_own_descriptor_table(t.dir.fd())) {
      // What the descriptor is: a pipe or a terminal reads as such.
      struct stat open;
      step(Step::Special);
      if (::fstatat(t.dir.fd(), t.name.c_str(), &open, 0) == 0)
        if (const char* what = special_file(open))
          throw special(path, std::string(what) + ": an index replaces only a regular file");
      throw special(path, "descriptor " + t.name + " of this process: an index replaces a file, never an open descriptor");
    }
    if (!may_follow(st, *dir_st)) {
      step(Step::Special);
      throw special(path, THROUGH_REFUSED_LINK);
    }
    const std::string text = read_link(t.dir.fd(), t.name);
    if (text.empty()) throw IndexError::os(ENOENT);
    const TargetParts hop = split_target(text);
    if (names_no_file(text)) {
      t.stem = hop.name;
      t.no_name.emplace(Target::NoName{std::move(t.dir), text});
      t.dir = walk_to_dir(t.no_name->at.fd(), hop.dir, links, &t.readable);
      return t;
    }
    // A relative link is read from the directory that holds it.
    if (text.front() == '/' || hop.dir != ".") t.dir = walk_to_dir(t.dir.fd(), hop.dir, links, &t.readable);
    dir_st.reset();
    t.name = hop.name;
    t.stem = hop.name;
  }
  if (t.old) {
    // Another user's file in another user's sticky directory (such as
    // /tmp), without the capability that overrides it: the rename would
    // fail.
    if (t.old->st_uid != ::geteuid()) {
      struct stat d;
      if (::fstat(t.dir.fd(), &d) == 0 && (d.st_mode & S_ISVTX) && d.st_uid != ::geteuid() && !may_override_sticky())
        t.refused = EPERM;
    }
    t.acl = access_acl(t.dir.fd(), t.name);
  }
  return t;
}

}  // namespace

Target resolve(const std::string& path, const std::function<void(Step)>& step) {
  try {
    return resolve_walk(path, step);
  } catch (const RefusedLink&) {
    step(Step::Special);
    throw refused_on_the_way("the output `" + path + "` lies in");
  }
}

void give_mode(int fd, mode_t mode, const std::optional<std::vector<unsigned char>>& acl) noexcept {
  // The mode first: a change of mode sets an ACL's mask, which the ACL's own
  // copy then restores.
  retried([&] { return ::fchmod(fd, mode); });
  if (acl) {
    if (retried([&] { return ::fsetxattr(fd, ACL_ACCESS, acl->data(), acl->size(), 0); }) == 0) return;
    // The ACL could not be taken: the mode alone, its group bits no wider
    // than the owning group's entry (the mode's carry the ACL's mask).
    if (const std::optional<mode_t> group = group_entry(*acl)) {
      const mode_t narrowed = (mode & ~static_cast<mode_t>(070)) | ((mode & 070) & (*group << 3));
      if (narrowed != mode) retried([&] { return ::fchmod(fd, narrowed); });
    }
    return;
  }
  // None to copy: the file keeps none, even where the directory gives one.
  ::fremovexattr(fd, ACL_ACCESS);
}

void give_owner(int fd, const struct stat& temp, uid_t uid, gid_t gid, mode_t mode) {
  if (temp.st_uid == uid && temp.st_gid == gid) return;
  if (retried([&] { return ::fchown(fd, uid, gid); }) != 0) {
    // Not ours to give (EPERM), an owner this namespace cannot name
    // (EINVAL), or a file system without owners: the file stays ours.
    if (errno == EPERM || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return;
    throw_os();
  }
  // A change of owner drops the set-id bits: the old file's come back (as
  // with the first copy of the mode, a failure keeps what the file has).
  if ((mode & (S_ISUID | S_ISGID)) == 0) return;
  retried([&] { return ::fchmod(fd, mode); });
}

}  // namespace quorvale::output
