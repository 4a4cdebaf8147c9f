// Folders and scratch directories by descriptor, and an Output's stage and
// commit. The resolution of the output's path is target.cpp's.
#include "output/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output/detail.hpp"
#include "output/target.hpp"

namespace quorvale::output {

using detail::retried;
using detail::sync_fd;
using detail::throw_os;

// ---- Folder ----

File Folder::create(const std::string& name, mode_t mode) const {
  const int fd = retried(
      [&] { return ::openat(fd_or_throw(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) throw_os();
  return File(fd);
}

File Folder::open_read(const std::string& name) const {
  const int fd = retried([&] { return ::openat(fd_or_throw(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) throw_os();
  return File(fd);
}

void Folder::remove(const std::string& name) const {
  if (::unlinkat(fd_or_throw(), name.c_str(), 0) != 0) throw_os();
}

Folder Folder::make_folder(const std::string& name) const {
  const int at = fd_or_throw();
  if (retried([&] { return ::mkdirat(at, name.c_str(), 0700); }) != 0) throw_os();
  const int fd = retried([&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    const int failed = errno;
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
    throw IndexError::os(failed);
  }
  return Folder(File(fd));
}

void Folder::remove_folder(const std::string& name) const noexcept {
  if (!is_open()) return;
  const int fd = ::openat(dir_.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  detail::clear(fd);
  ::close(fd);
  ::unlinkat(dir_.fd(), name.c_str(), AT_REMOVEDIR);
}

int Folder::fd_or_throw() const {
  if (!is_open()) panic("a folder is used once made");
  return dir_.fd();
}

// ---- Scratch ----

Scratch::Scratch(const std::string& path) {
  const TargetParts parts = split_target(path);
  stem_ = parts.name;
  int links = 0;
  try {
    own_parent_ = walk_to_dir(AT_FDCWD, parts.dir, links);
    parent_ = own_parent_.fd();
  } catch (const RefusedLink&) {
    // Refused when something is to be made there: the file itself is read
    // as the system reads it.
    refused_ = path;
  }
}

const Folder& Scratch::folder() {
  if (!folder_.is_open()) {
    clear_leftovers();
    make();
  }
  return folder_;
}

void Scratch::make() {
  if (!refused_.empty()) throw refused_on_the_way("the scratch directory beside `" + refused_ + "` would lie in");
  if (parent_ < 0) panic("a scratch directory lies in an open directory");
  detail::Made made = detail::make_scratch(parent_, stem_);
  name_ = std::move(made.name);
  folder_ = Folder(std::move(made.dir));
}

void Scratch::clear_leftovers() noexcept {
  if (cleared_ || parent_ < 0) return;
  cleared_ = true;
  detail::remove_left_by_dead(parent_, stem_);
}

std::string Scratch::fresh_name(std::string_view what) {
  std::string name(what);
  name += '.';
  name += std::to_string(next_++);
  return name;
}

void Scratch::remove_quietly(const char* name) const noexcept {
  if (folder_.is_open()) ::unlinkat(folder_.fd(), name, 0);
}

void Scratch::remove() noexcept {
  if (folder_.is_open()) detail::remove_scratch(parent_, name_, folder_.fd());
  folder_ = Folder();
  name_.clear();
}

// ---- Output ----

namespace {

// The name of the new file in the scratch directory.
constexpr const char* NEW = "new";

// A failure once the new file is in place: the system's error, saying so.
[[noreturn]] void after_rename(const char* step, int code) {
  throw IndexError::io(io_kind_of_errno(code), std::string("the new file is in place, but ") + step +
                                                   " failed: " + IndexError::os(code).message());
}

}  // namespace

Output::Output(const std::string& path, Step* reached) : path_(path) {
  auto step = [&](Step s) {
    if (reached) *reached = s;
  };
  step(Step::Create);
  Target target = resolve(path, step);
  dir_ = std::move(target.dir);
  dir_flushable_ = target.readable;
  name_ = std::move(target.name);
  old_.exists = target.old.has_value();
  if (target.old) {
    old_.uid = target.old->st_uid;
    old_.gid = target.old->st_gid;
    old_.mode = target.old->st_mode & 07777;
    old_.acl = std::move(target.acl);
  }
  scratch_.place(dir_.fd(), target.stem);
  step(Step::Create);
  // The new file, made now so that a directory no file can be made in fails
  // before the work: unnamed in the output's directory where the system can
  // make one (the scratch directory is then made only for what else a
  // build spills), else in the scratch directory. What dead builds left
  // goes before the first write, when what the build reads is open.
  if (!target.no_name) temp_ = detail::open_unnamed(dir_.fd(), first_mode());
  state_ = temp_.is_open() ? State::Unnamed : State::InScratch;
  if (!unnamed()) scratch_.make();
  step(Step::Replace);
  if (target.no_name) {
    // The system refuses a file over a path that names none; were it to
    // take it, the empty file is ours and goes back where it was.
    int refused = 0;
    try {
      scratch_.folder().create(NEW);
    } catch (const IndexError&) {
      step(Step::Create);
      throw;
    }
    const int probe = scratch_.folder().fd();
    const int at = target.no_name->at.is_open() ? target.no_name->at.fd() : AT_FDCWD;
    const char* over = target.no_name->name.c_str();
    if (::renameat(probe, NEW, at, over) != 0) refused = errno;
    else if (::renameat(at, over, probe, NEW) != 0) refused = errno;
    ::unlinkat(probe, NEW, 0);
    // A directory named so ("." or "dir/") is said to be one, whatever the
    // rename took it for (busy, not a directory).
    struct stat named;
    if (refused == 0 || (::fstatat(at, over, &named, 0) == 0 && S_ISDIR(named.st_mode))) refused = EISDIR;
    throw IndexError::os(refused);
  }
  if (target.refused != 0) throw IndexError::os(target.refused);
}

Output::~Output() {
  drop_stage();
  scratch_.remove();
}

File& Output::begin_stage() {
  if (state_ != State::Unnamed && state_ != State::InScratch) panic("an output is staged once");
  scratch_.clear_leftovers();
  if (!temp_.is_open()) {
    if (state_ == State::Unnamed) temp_ = detail::open_unnamed(dir_.fd(), first_mode());
    if (!temp_.is_open()) {
      state_ = State::InScratch;
      temp_ = scratch_.folder().create(NEW, first_mode());
    }
  }
  state_ = state_ == State::Unnamed ? State::WritingUnnamed : State::WritingInScratch;
  return temp_;
}

mode_t Output::first_mode() const noexcept {
  // A new output takes the mode a file made in its directory would. One
  // that replaces a file starts with its owner's bits alone (0600 at most),
  // so that a copy of the old mode that fails leaves it narrower, never
  // wider, than the old file.
  return old_.exists ? (old_.mode & 0600) : 0666;
}

void Output::end_stage(const StopProbe& stop) {
  stop_if(stop);  // the flush can take a while; a stop asked for before it spares it
  if (old_.exists) give_mode(temp_.fd(), old_.mode, old_.acl);
  temp_.sync_all();
  state_ = state_ == State::WritingUnnamed ? State::StagedUnnamed : State::StagedInScratch;
}

void Output::drop_stage() noexcept {
  if (state_ == State::Committed || state_ == State::Unnamed || state_ == State::InScratch) return;
  const bool was_unnamed = unnamed();
  state_ = was_unnamed ? State::Unnamed : State::InScratch;
  temp_ = File();
  if (!was_unnamed) scratch_.remove_quietly(NEW);
}

std::uint64_t Output::commit(const StopProbe& stop) {
  if (!staged()) panic("an output is committed once, when staged");
  stop_if(stop);
  struct stat st;
  if (::fstat(temp_.fd(), &st) != 0) throw_os();
  // Last before the rename, so that a build killed earlier leaves a file
  // of its own user, which the clean-up of dead builds removes.
  if (old_.exists) give_owner(temp_.fd(), st, old_.uid, old_.gid, old_.mode);
  if (unnamed()) {
    // Named for the rename alone: a name no other user writes by chance, in
    // use for an instant (a link made or a rename never follows one; a name
    // swapped meanwhile by one who may write the directory makes the output
    // theirs, which they could have made it anyway).
    const std::string named = detail::name_unnamed(temp_.fd(), dir_.fd(), scratch_.stem());
    if (::renameat(dir_.fd(), named.c_str(), dir_.fd(), name_.c_str()) != 0) {
      const int failed = errno;
      struct stat at;
      if (::fstatat(dir_.fd(), named.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && detail::same(at, st))
        ::unlinkat(dir_.fd(), named.c_str(), 0);
      throw IndexError::os(failed);
    }
  } else if (::renameat(scratch_.folder().fd(), NEW, dir_.fd(), name_.c_str()) != 0) {
    throw_os();
  }
  state_ = State::Committed;
  // The new file is in place: the write has succeeded. What follows is
  // still reported, since the rename may not survive a crash.
  if (dir_flushable_ && sync_fd(dir_.fd()) != 0) {
    const int failed = errno;
    // A directory that takes no flush is left as the system keeps it.
    if (failed != EINVAL && failed != EROFS && failed != EBADF) {
      scratch_.remove();
      after_rename("flushing its directory", failed);
    }
  }
  try {
    temp_.close();
  } catch (const IndexError& e) {
    scratch_.remove();
    after_rename("closing it", e.os_code() != 0 ? e.os_code() : EIO);
  }
  scratch_.remove();
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_left_by_dead(const std::string& path) noexcept {
  try {
    const TargetParts parts = split_target(path);
    int links = 0;
    const File dir = walk_to_dir(AT_FDCWD, parts.dir, links);
    detail::remove_left_by_dead(dir.fd(), parts.name);
  } catch (...) {
  }
}

}  // namespace quorvale::output
