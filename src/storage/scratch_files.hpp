// Scratch files and directories beside a build's output, and the one
// counter their names take a number from: the atomic writer's temporary
// files, the perfect-hash spill file, the command line's copy of keys, the
// spill directories of the external sort and of the keyless builds. Names
// carry the process id and the counter's next value, so no two writers in
// one process or across processes meet; a name that exists anyway (left by
// a dead process that had our id) is skipped, never reused, whatever kind
// of name it is.
//
// Each item is held open and locked (flock, exclusive) by its maker for as
// long as it lives: the lock, released by the system with the descriptor
// on any exit, is what tells a live build's scratch from a dead one's, in
// this PID namespace or another, on this host or another.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob.hpp"

namespace quorvale::scratch {

// Taken once for every name tried, by every kind of scratch name; only
// uniqueness matters (relaxed).
extern std::atomic<std::uint64_t> SEQ;

// Names tried before a creation gives up with "entity already exists".
inline constexpr int ATTEMPTS = 128;

// The longest suffix a scratch name adds to its stem: ".{pid}.{seq}" at
// their widest (an int and a u64 in decimal) and the longest extension.
inline constexpr std::size_t SUFFIX_MAX = 1 + 10 + 1 + 20 + 6;

// The longest file name `dir` takes (its _PC_NAME_MAX; 255 when the system
// cannot say).
std::size_t name_max(const std::string& dir);

// `stem` cut short, never inside a UTF-8 sequence, so that `suffix` more
// bytes still make a name of at most `limit` bytes; the whole stem when it
// fits. Every legal target name thus has scratch names of its own: the
// suffix (process id, counter, extension) is what keeps them apart, so it
// is the stem that gives way.
std::string_view fit_stem(std::string_view stem, std::size_t suffix, std::size_t limit) noexcept;

// A new file beside `target`, in its directory, named after its file name
// ("index" when the path ends in none) followed by ".{pid}.{seq}{ext}",
// created exclusively for reading and writing with mode 0666 before the
// umask, and locked; the name is cut short by fit_stem where it would be
// too long for the directory. Returns the file (its descriptor holds the
// lock) and its path.
std::pair<File, std::string> create_file_beside(const std::string& target, const char* ext);

// A new directory named `base` followed by ".{pid}.{seq}.runs" (the path's
// text as it stands: its parent must exist; its last component cut short
// as a file's name is), mode 0700, and locked. Returns the directory open
// read-only (its descriptor holds the lock) and its path.
std::pair<File, std::string> make_dir(const std::string& base);

// Removes what writers of `target` that are no longer running left beside
// it (killed before they could clean up): the entries whose names are the
// target's scratch names (its fitted stem, ".{pid}.{seq}" and one of the
// extensions scratch names take) for another process id than ours, that
// are what their names say (a regular file, or a directory for ".runs"),
// owned by our effective user, and whose lock is free. Each is opened
// relative to the directory without following a link and checked again
// once open; a directory is emptied through its own descriptor of the
// entries we own, and only where no user but us and root may rename the
// directory's entries (it is ours or root's, and sticky or writable by its
// owner alone): elsewhere one of our own directories may have been moved
// under such a name. A file that a Keep of this process names stays,
// whatever its name. Every error is ignored.
void remove_left_by_dead(const std::string& target) noexcept;

// Keeps the files at `paths` (the keys a build reads, which may carry any
// name) from every clean-up this process runs while it lives. A path that
// names no file keeps nothing.
class Keep {
 public:
  explicit Keep(std::span<const std::string> paths);
  Keep(const Keep&) = delete;
  Keep& operator=(const Keep&) = delete;
  ~Keep();

 private:
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

// The scratch directory of one build, named after `base`: made at its first
// use, removed with everything in it when its owner goes (or by remove()).
class Dir {
 public:
  explicit Dir(std::string base) : base_(std::move(base)) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { remove(); }

  // The directory, made on the first call; a failure leaves none made.
  const std::string& path();
  // The directory, absent until made.
  const std::optional<std::string>& made() const noexcept { return path_; }
  // `name` inside the directory (made first).
  std::string file(const std::string& name) { return path() + "/" + name; }
  // Empties the directory through the descriptor that holds its lock, then
  // removes it; errors are ignored.
  void remove() noexcept;

 private:
  std::string base_;
  std::optional<std::string> path_;
  File held_;
};

}  // namespace quorvale::scratch
