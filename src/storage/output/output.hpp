// The output unit: every file a build or a save makes, replaces or removes,
// and every rule about them, in one place (this folder; file.hpp has the
// file type and its writers).
//
// - An output is resolved once, when its Output is made: the directory that
//   holds it is opened, and a symbolic link met anywhere on the way (at any
//   component of the path, at its last name, in any link's text) is
//   followed only where the kernel's protected_symlinks rule would let this
//   process follow it (whatever the sysctl says), by hand, hop by hop, each
//   relative to the directory opened for the hop before (a stretch with no
//   link on it is left to the system's walk, told to follow none). What
//   stands at the end gives the new file its owner, group, mode and access
//   ACL; a FIFO, a device, a socket or one of this process's own
//   descriptors is refused before any work.
// - Everything a build makes lives in one private scratch directory of its
//   own beside the output (mode 0700, held by descriptor and locked while the
//   build lives): spill files, run folders, a copy of keys, and the new file
//   where the system cannot make it unnamed. All of it is created, reopened,
//   renamed and removed relative to that descriptor, never following a link;
//   nothing outside this unit is given a path to any of it. The commit
//   renames the new file from the scratch directory's descriptor to the
//   output directory's. Where the system can (O_TMPFILE), the new file is
//   made without a name in the output's directory instead, locked, and
//   named with a scratch name only for the rename over the output: a save
//   that spills nothing then makes no directory (a directory's making and
//   removal cost a small save a third more CPU time on ext4), and no name a
//   link could stand in for is ever written through.
// - A scratch directory's name is the output's file name, the project's
//   word and a random part ("idx.quorvale-3f09c1a27be4d560"). Before a build
//   first writes (its new file or a spill), or earlier when it asks, it
//   removes what dead builds of the same output left: only entries bearing
//   that mark, ours, unlocked (directories only where nobody else may rename
//   them), and never a file this process reads: one an Input, a Keep or a
//   loaded index holds, or one it has open or mapped (looked up in /proc
//   only when there is such an entry to remove). Names of any other shape
//   are left alone, older generations' leftovers included.
// - A file a call reads by the name its caller gives (keys, a blob to load)
//   is opened once, through an Input, and read by descriptor; nothing else
//   of the library opens, makes, renames or removes a file by its name.
// - A replaced file's metadata goes to the new file, and a failure to give
//   it never widens it: the new file is made with no more permission than
//   the old file's owner bits (0600 at most), the copy of the mode only
//   widens it to the old mode, and an ACL that cannot be copied leaves the
//   group bits no wider than the ACL's group entry.
// - Once the new file is in place the write has succeeded: nothing asks a
//   stop after the rename, and a failure after it (the directory's flush,
//   the close) says that the new file is in place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "output/file.hpp"
#include "pause.hpp"

namespace quorvale {
namespace output {

// The project's word in every scratch name.
inline constexpr std::string_view MARK = "quorvale";

// A directory held open; everything in it is reached relative to its
// descriptor and no link in it is followed. Errors are IndexError (Io).
class Folder {
 public:
  Folder() noexcept = default;
  bool is_open() const noexcept { return dir_.is_open(); }
  // A new file `name`, for reading and writing, made exclusively with
  // `mode` (before the umask).
  File create(const std::string& name, mode_t mode = 0600) const;
  // The file `name`, opened again for reading.
  File open_read(const std::string& name) const;
  // Removes the file `name`.
  void remove(const std::string& name) const;
  // A new folder `name` inside, mode 0700.
  Folder make_folder(const std::string& name) const;
  // Removes the folder `name` with what we own in it; errors are ignored.
  void remove_folder(const std::string& name) const noexcept;

 private:
  friend class Scratch;
  friend class Output;
  explicit Folder(File dir) noexcept : dir_(std::move(dir)) {}
  int fd() const noexcept { return dir_.fd(); }
  int fd_or_throw() const;
  File dir_;
};

// The private scratch directory of one build, beside the file it is for (the
// output it writes, or the keys file a plan reads): made at its first use,
// removed with everything in it when its owner goes (or by remove()).
class Scratch {
 public:
  // Beside the file `path` names (its directory opened now, each link on
  // the way under the rule an output's path is; links in the file name
  // itself are not followed: a plan's runs go beside the name). Where a link
  // on the way is refused, folder() says so.
  explicit Scratch(const std::string& path);
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { remove(); }

  // The directory, made on the first call after the clean-up of what dead
  // builds left beside the same file; a failure leaves nothing made.
  const Folder& folder();
  // Removes what dead builds left beside the same file, once (folder() does
  // it first); every error is ignored.
  void clear_leftovers() noexcept;
  // A name inside not handed out before: `what` and a number.
  std::string fresh_name(std::string_view what);
  // A new folder inside for one part of the build (a sort's runs).
  Folder new_folder(std::string_view what) { return folder().make_folder(fresh_name(what)); }
  bool made() const noexcept { return folder_.is_open(); }
  // Empties the directory through its descriptor, then removes it while its
  // name still names it; errors are ignored.
  void remove() noexcept;

 private:
  friend class Output;
  // Not placed yet: an Output places it once it has resolved its path.
  Scratch() noexcept = default;
  // Beside the file named `stem` in the directory open at `parent`.
  void place(int parent, std::string stem) noexcept {
    parent_ = parent;
    stem_ = std::move(stem);
  }
  const std::string& stem() const noexcept { return stem_; }
  // Removes the file `name` inside, when the directory is made; errors are
  // ignored.
  void remove_quietly(const char* name) const noexcept;
  // The directory made now, without the clean-up (left to a later step).
  void make();

  File own_parent_;  // the directory it lies in, when it opened it itself
  int parent_ = -1;
  std::string refused_;  // the path it was made for, where a link the system would not follow leads to it
  std::string stem_;  // the file name it is named after
  std::string name_;  // its own name, once made
  Folder folder_;
  std::uint64_t next_ = 0;
  bool cleared_ = false;  // what dead builds left is gone
};

// The steps of a write where it can fail before any work: what stands at the
// output is refused (Special: a FIFO, a device, a socket, one of this
// process's descriptors, a link the kernel would not follow for us), the
// scratch directory cannot be made beside it (Create), or the new file could
// not replace it (Replace: a directory, a path ending in no name, another
// user's file in a sticky directory).
enum class Step { Special, Create, Replace };

// One output of one call. Made before the work whose result it will hold:
// it resolves the path once, refuses what it may not replace, removes what
// dead builds of the same output left, and makes the new file (unnamed, or
// in the build's scratch directory, which is otherwise made when the build
// first spills). stage() fills the new file and flushes it to storage;
// commit() renames it over the output. Until commit() succeeds, destroying
// the Output leaves the old file as it was and nothing beside it.
class Output {
 public:
  // Throws IndexError for a path no write could replace, recording in
  // `reached` the step it stands for.
  explicit Output(const std::string& path, Step* reached = nullptr);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // The path as the caller gave it.
  const std::string& path() const noexcept { return path_; }
  // The build's scratch directory.
  Scratch& scratch() noexcept { return scratch_; }

  // Writes the new file: content(File&) fills it (opened for reading and
  // writing, empty, at offset 0; it may seek, resize or map it and must
  // flush any buffer of its own before it returns). The file then takes the
  // old file's mode and access ACL and is flushed to storage; `stop` is
  // asked before that flush. On any failure, including an exception from
  // content (rethrown unchanged), the new file is removed. Once per Output.
  template <class F>
  auto stage(F&& content, const StopProbe& stop) -> std::invoke_result_t<F&, File&> {
    File& file = begin_stage();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, File&>>) {
        content(file);
        end_stage(stop);
      } else {
        auto result = content(file);
        end_stage(stop);
        return result;
      }
    } catch (...) {
      drop_stage();
      throw;
    }
  }
  // Puts the staged file in place: `stop` is asked last (a yes leaves the
  // old file: IndexError Io Interrupted), the file takes the old one's owner
  // and group where we may, and is renamed over the output. Nothing asks
  // `stop` after that rename: the write has succeeded. The directory is then
  // flushed and the file closed; a failure there is raised with a message
  // saying that the new file is in place. Returns the new file's size, read
  // from this call's own descriptor.
  std::uint64_t commit(const StopProbe& stop);
  // Removes what dead builds of the same output left, now if not done yet
  // (it is done at the latest when the build first writes). A build that
  // opens what it reads only later (keys from a factory) asks once they are
  // open, so that the clean-up sees them open.
  void clear_leftovers() noexcept { scratch_.clear_leftovers(); }
  // Whether a file is staged and not yet committed.
  bool staged() const noexcept { return state_ == State::StagedUnnamed || state_ == State::StagedInScratch; }

 private:
  // How far the write has gone, and where its new file lives: made without
  // a name in the output's directory until its commit (Unnamed), or as NEW
  // in the scratch directory (InScratch).
  enum class State : unsigned char {
    Unnamed,
    InScratch,
    WritingUnnamed,  // stage() under way
    WritingInScratch,
    StagedUnnamed,
    StagedInScratch,
    Committed,
  };
  bool unnamed() const noexcept {
    return state_ == State::Unnamed || state_ == State::WritingUnnamed || state_ == State::StagedUnnamed;
  }

  File& begin_stage();
  mode_t first_mode() const noexcept;  // the new file's mode when it is made
  void end_stage(const StopProbe& stop);
  void drop_stage() noexcept;

  struct Old {
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::optional<std::vector<unsigned char>> acl;  // its access ACL, as the system stores it
  };

  std::string path_;
  File dir_;              // the directory the output lies in, links resolved
  bool dir_flushable_ = false;
  std::string name_;      // the output's name in it
  Old old_;
  Scratch scratch_;
  File temp_;
  State state_ = State::InScratch;
};

// Writes a file atomically through an Output: stage then commit, with
// nothing between. Returns what content returns.
template <class F>
auto write_atomically_with(const std::string& path, F&& content, const StopProbe& stop)
    -> std::invoke_result_t<F&, File&> {
  Output out(path);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, File&>>) {
    out.stage(content, stop);
    out.commit(stop);
  } else {
    auto result = out.stage(content, stop);
    out.commit(stop);
    return result;
  }
}

// Removes what dead builds left beside the file `path` names, as a Scratch
// does before it makes its own; every error is ignored.
void remove_left_by_dead(const std::string& path) noexcept;

// A file kept from every clean-up of this process while this lives, by its
// identity (device and inode), whatever its name.
class Kept {
 public:
  Kept(dev_t dev, ino_t ino);
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept();

 private:
  dev_t dev_;
  ino_t ino_;
};

// The status of the file `path` names, links followed as an open follows
// them; nothing where it cannot be read. A look only: what a call then reads
// it opens through an Input.
std::optional<struct stat> status_of(const std::string& path) noexcept;

// A file a call reads by the name its caller gives (keys, a blob to load):
// opened once, for reading, and read through its descriptor from then on.
// Its identity is recorded, and the file is kept from every clean-up of
// this process while the Input, or a hold taken from it, lives. A directory
// is refused (IndexError Io, the system's "Is a directory"), as is a name
// that cannot be opened (the system's error).
class Input {
 public:
  explicit Input(const std::string& path);
  Input(Input&&) noexcept = default;
  Input& operator=(Input&&) noexcept = default;

  const std::string& path() const noexcept { return path_; }
  // The descriptor, at the start of the file until it is read.
  File& file() noexcept { return file_; }
  // Hands the descriptor over (the hold stays with the Input; the clean-up
  // sees an open descriptor anyway).
  File take() noexcept { return std::move(file_); }
  // The size the system reported when the file was opened.
  std::uint64_t size() const noexcept { return size_; }
  // The same file opened again for reading from its start, apart from
  // file() (a further pass; not once taken): through this process's table
  // of descriptors, or by its name where the system has no such table.
  File reopen() const;
  // Keeps the file from every clean-up of this process while it lives: a
  // loaded index carries it, so that no save removes the file it came from.
  const std::shared_ptr<const Kept>& hold() const noexcept { return hold_; }

 private:
  std::string path_;
  File file_;
  std::uint64_t size_ = 0;
  std::shared_ptr<const Kept> hold_;
};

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

// The file name a path gives its scratch directory: its last component
// ("index" when it ends in none, such as "..", "." or "/"), and the
// directory part ("." when there is none).
struct TargetParts {
  std::string dir;
  std::string name;
};
TargetParts split_target(const std::string& path);

// `stem` cut short, never inside a UTF-8 sequence, so that `suffix` more
// bytes still make a name of at most `limit` bytes; the whole stem when it
// fits. Every legal output name thus has scratch names of its own.
std::string_view fit_stem(std::string_view stem, std::size_t suffix, std::size_t limit) noexcept;

}  // namespace output
}  // namespace quorvale
