// What the output unit's files share among themselves; nothing outside the
// unit includes it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/file.hpp"

namespace quorvale::output::detail {

// Retries a call the system interrupted; returns its result.
template <class Call>
auto retried(Call&& call) {
  for (;;) {
    auto rc = call();
    if (!(rc < 0 && errno == EINTR)) return rc;
  }
}

// Throws the system's error (errno) as an IndexError.
[[noreturn]] void throw_os();

// Flushes the file open at `fd` to storage, retried when interrupted;
// returns fsync's result.
int sync_fd(int fd) noexcept;

// The directory `path` names, opened relative to `at` for reading (listing,
// flushing), or, where it may be searched but not read, as a path only;
// `readable` tells which. Throws the system's error.
File open_dir(int at, const std::string& path, bool* readable = nullptr);

bool same(const struct stat& a, const struct stat& b) noexcept;

// A scratch directory just made: its descriptor (holding the lock), its name
// in its parent, and its identity.
struct Made {
  File dir;
  std::string name;
  struct stat st;
};
// Makes a scratch directory named after `stem` in the directory open at
// `parent`, mode 0700, locked; names that exist are skipped, up to
// ATTEMPTS of them.
Made make_scratch(int parent, std::string_view stem);
inline constexpr int ATTEMPTS = 128;

// A new file without a name in the directory open at `parent` (O_TMPFILE),
// for reading and writing, `mode` before the umask and locked; a closed
// File where the file system or the process cannot make one and give it a
// name later.
File open_unnamed(int parent, mode_t mode);
// Gives the unnamed file open at `fd` a fresh scratch name after `stem` in
// the directory open at `parent` (a link made never follows one, and a
// name taken is skipped); returns the name.
std::string name_unnamed(int fd, int parent, std::string_view stem);

// Removes the scratch directory `name` of `parent`, open at `fd`: its
// entries we own through the descriptor, then the directory itself while
// its name still names it. Errors are ignored.
void remove_scratch(int parent, const std::string& name, int fd) noexcept;

// Removes from the directory open at `fd` the entries we own, emptying the
// folders among them first (a few levels down at most). Errors are ignored.
void clear(int fd) noexcept;

// Removes what dead builds left beside `stem` in the directory open at
// `parent`; errors are ignored.
void remove_left_by_dead(int parent, std::string_view stem) noexcept;

// The files a clean-up of this process passes over, by identity: what an
// Input, a Kept or a Keep holds, and the scratch directories of this process
// that live (never a dead build's, whatever the locks say where they are
// emulated per process). Each keep_id is undone by one drop_id.
void keep_id(dev_t dev, ino_t ino);
void drop_id(dev_t dev, ino_t ino) noexcept;
bool is_kept(const struct stat& st) noexcept;

// The files this process has open (/proc/self/fd) or mapped
// (/proc/self/maps), looked up on the first question only: a clean-up asks
// about an entry it is about to remove, so one with nothing to remove never
// looks. Where the tables cannot be read, every file counts as in use.
class InUse {
 public:
  // Whether the file `name` (its status `st`) is open or mapped here.
  bool holds(const struct stat& st, std::string_view name);

 private:
  void look() noexcept;
  bool looked_ = false;
  bool blind_ = false;
  std::vector<std::pair<dev_t, ino_t>> ids_;
  // The last names of the files mapped, for the file systems (overlays)
  // whose maps show another device and inode than a status does.
  std::vector<std::string> mapped_names_;
};

}  // namespace quorvale::output::detail
