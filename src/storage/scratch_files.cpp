#include "scratch_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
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
// fails otherwise (false, errno set); a taken name costs an attempt.
template <class Name, class Create>
std::string first_free(Name&& name_of, Create&& create) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    std::string name = name_of();
    if (create(name)) return name;
    if (errno != EEXIST) throw IndexError::last_os();
  }
  throw IndexError::io_kind(IoKind::AlreadyExists);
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
                                  if (fd >= 0) file = File(fd);
                                  return fd >= 0;
                                });
  return {std::move(file), std::move(path)};
}

std::string make_dir(const std::string& base) {
  const std::size_t slash = base.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
  const std::string_view name = std::string_view(base).substr(dir.size());
  const std::size_t limit = name_max(dir.empty() ? "." : dir);
  return first_free([&] { return fitted(dir, name, limit, numbered() + ".runs"); },
                    [](const std::string& name) {
                      int rc;
                      do rc = ::mkdir(name.c_str(), 0777);
                      while (rc != 0 && errno == EINTR);
                      return rc == 0;
                    });
}

void remove_tree(const std::string& dir) noexcept {
  if (DIR* d = ::opendir(dir.c_str())) {
    int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

const std::string& Dir::path() {
  if (!path_) path_ = make_dir(base_);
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

// The process id in `name` when it is one of `stem_name`'s scratch names
// with extension `ext` in a directory taking names of `limit` bytes.
std::optional<long> scratch_pid(std::string_view name, std::string_view stem_name, std::size_t limit,
                                std::string_view ext) {
  if (!name.ends_with(ext)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - ext.size());
  const std::size_t seq_dot = rest.rfind('.');
  if (seq_dot == std::string_view::npos || !number(rest.substr(seq_dot + 1))) return std::nullopt;
  const std::size_t pid_dot = rest.rfind('.', seq_dot == 0 ? 0 : seq_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot == seq_dot) return std::nullopt;
  const std::optional<std::uint64_t> pid = number(rest.substr(pid_dot + 1, seq_dot - pid_dot - 1));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(LONG_MAX)) return std::nullopt;
  if (rest.substr(0, pid_dot) != fit_stem(stem_name, name.size() - pid_dot, limit)) return std::nullopt;
  return static_cast<long>(*pid);
}

bool gone(long pid) noexcept {
  return pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void remove_left_by_dead(const std::string& target, std::span<const std::string> keep) noexcept {
  try {
    const blob::TargetParts parts = blob::split_target(target);
    const std::size_t limit = name_max(parts.dir);
    std::vector<std::pair<dev_t, ino_t>> kept;
    for (const std::string& k : keep) {
      struct stat st;
      if (::stat(k.c_str(), &st) == 0) kept.emplace_back(st.st_dev, st.st_ino);
    }
    DIR* d = ::opendir(parts.dir.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    std::vector<std::string> dirs;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      bool is_dir = false;
      std::optional<long> pid = scratch_pid(name, parts.name, limit, DIR_EXT);
      if (pid) is_dir = true;
      for (std::size_t i = 0; !pid && i < std::size(FILE_EXTS); ++i) pid = scratch_pid(name, parts.name, limit, FILE_EXTS[i]);
      if (!pid || !gone(*pid)) continue;
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (std::find(kept.begin(), kept.end(), std::pair(st.st_dev, st.st_ino)) != kept.end()) continue;
      if (is_dir && S_ISDIR(st.st_mode))
        dirs.emplace_back(e->d_name);
      else if (!is_dir && S_ISREG(st.st_mode))
        ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
    const std::string prefix = parts.dir.back() == '/' ? parts.dir : parts.dir + "/";
    for (const std::string& name : dirs) remove_tree(prefix + name);
  } catch (...) {
    // Memory for the names: what stays is removed by a later build.
  }
}

void Dir::remove() noexcept {
  if (path_) remove_tree(*path_);
  path_.reset();
}

}  // namespace quorvale::scratch
