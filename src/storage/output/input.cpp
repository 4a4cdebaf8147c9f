// The files a call reads: opened once by their caller's name, and kept from
// every clean-up of this process, by identity while something holds them,
// and by a look at this process's open descriptors and mappings otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "output/detail.hpp"
#include "output/output.hpp"

namespace quorvale::output {

namespace detail {

namespace {

using Ids = std::vector<std::pair<dev_t, ino_t>>;

constinit std::mutex kept_mutex;
constinit Ids kept_ids;

// The numbers of a line of /proc/self/maps: "start-end perms offset
// major:minor inode   path"; false for a line of another shape.
bool parse_mapping(const char* line, dev_t& dev, ino_t& ino, const char*& path) noexcept {
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
  int end = 0;
  if (std::sscanf(line, "%*x-%*x %*s %*x %x:%x %llu%n", &major, &minor, &inode, &end) != 3) return false;
  dev = makedev(major, minor);
  ino = static_cast<ino_t>(inode);
  path = line + end;
  while (*path == ' ') ++path;
  return true;
}

}  // namespace

void keep_id(dev_t dev, ino_t ino) {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  kept_ids.emplace_back(dev, ino);
}

void drop_id(dev_t dev, ino_t ino) noexcept {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  const auto at = std::find(kept_ids.begin(), kept_ids.end(), std::pair(dev, ino));
  if (at != kept_ids.end()) kept_ids.erase(at);
}

bool is_kept(const struct stat& st) noexcept {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  return std::find(kept_ids.begin(), kept_ids.end(), std::pair(st.st_dev, st.st_ino)) != kept_ids.end();
}

bool InUse::holds(const struct stat& st, std::string_view name) {
  if (!looked_) look();
  if (blind_) return true;
  if (std::find(ids_.begin(), ids_.end(), std::pair(st.st_dev, st.st_ino)) != ids_.end()) return true;
  return std::find(mapped_names_.begin(), mapped_names_.end(), name) != mapped_names_.end();
}

void InUse::look() noexcept {
  looked_ = true;
  try {
    // The open descriptors: a status through each follows it to its file.
    const File table = open_dir(AT_FDCWD, "/proc/self/fd");
    DIR* d = ::fdopendir(::dup(table.fd()));
    if (!d) {
      blind_ = true;
      return;
    }
    while (const struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      if (std::atoi(e->d_name) == ::dirfd(d) || std::atoi(e->d_name) == table.fd()) continue;
      struct stat st;
      if (::fstatat(table.fd(), e->d_name, &st, 0) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
    }
    ::closedir(d);
    // The mappings, read whole before they are parsed (reading allocates,
    // which may map more).
    const int fd = retried([] { return ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
      blind_ = true;
      return;
    }
    File maps(fd);
    std::string text;
    char buf[16384];
    while (const std::size_t got = maps.read_some({reinterpret_cast<unsigned char*>(buf), sizeof buf}))
      text.append(buf, got);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      dev_t dev;
      ino_t ino;
      const char* path;
      if (!parse_mapping(line.c_str(), dev, ino, path) || ino == 0) continue;
      ids_.emplace_back(dev, ino);
      if (const char* slash = std::strrchr(path, '/')) mapped_names_.emplace_back(slash + 1);
    }
  } catch (...) {
    // No table, or no memory for it: nothing is known to be free.
    blind_ = true;
  }
}

}  // namespace detail

Kept::Kept(dev_t dev, ino_t ino) : dev_(dev), ino_(ino) { detail::keep_id(dev, ino); }

Kept::~Kept() { detail::drop_id(dev_, ino_); }

Keep::Keep(std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    struct stat st;
    if (::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
  }
  const std::lock_guard<std::mutex> lock(detail::kept_mutex);
  detail::kept_ids.insert(detail::kept_ids.end(), ids_.begin(), ids_.end());
}

Keep::~Keep() {
  for (const auto& [dev, ino] : ids_) detail::drop_id(dev, ino);
}

std::optional<struct stat> status_of(const std::string& path) noexcept {
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return std::nullopt;
  return st;
}

Input::Input(const std::string& path) : path_(path) {
  const int fd = detail::retried([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) detail::throw_os();
  file_ = File(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) detail::throw_os();
  // A directory opens for reading, and would read as an empty file, a
  // failed read or a map refused for want of a device: it is named here.
  if (S_ISDIR(st.st_mode)) throw IndexError::os(EISDIR);
  size_ = static_cast<std::uint64_t>(st.st_size);
  hold_ = std::make_shared<const Kept>(st.st_dev, st.st_ino);
}

File Input::reopen() const {
  if (!file_.is_open()) panic("an input is opened again while it holds its descriptor");
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file_.fd());
  int fd = detail::retried([&] { return ::open(self, O_RDONLY | O_CLOEXEC); });
  if (fd < 0 && errno == ENOENT) fd = detail::retried([&] { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) detail::throw_os();
  return File(fd);
}

}  // namespace quorvale::output
