// The resolution of an output's path and the metadata the new file takes
// from the old one; internal to the output unit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "output/file.hpp"
#include "output/output.hpp"

namespace quorvale::output {

// What a path resolves to, once.
struct Target {
  File dir;               // the directory holding the output, links resolved
  bool readable = false;  // opened for reading (listing, flushing), not only as a path
  std::string name;       // the output's name in it
  std::string stem;       // the name its scratch directory is named after
  std::optional<struct stat> old;                  // the regular file standing there
  std::optional<std::vector<unsigned char>> acl;   // its access ACL
  // A path that names no file (ending in "/", "." or ".."): the directory
  // and the text a rename over it is made with, bound to fail.
  struct NoName {
    File at;  // closed: the current directory
    std::string name;
  };
  std::optional<NoName> no_name;
  int refused = 0;  // the error a rename over it is bound to meet (a directory, a sticky directory)
};

// Resolves `path` (see output.hpp); throws the refusals and the system's
// errors, calling step() with the step each stands for first.
Target resolve(const std::string& path, const std::function<void(Step)>& step);

// What a walk throws at a link the kernel's protected_symlinks rule would not
// let this process follow; its caller says which path it was for.
struct RefusedLink {};

// The directory `path` names from the directory open at `at` (AT_FDCWD: the
// current one), reached as the kernel's walk reaches it ("." and empty
// components, "..", a link's text read from the link's own directory or
// from the root), except that every link on the way, in the path or in a
// link's text, is followed only where the kernel's protected_symlinks rule
// lets this process follow it, whatever the sysctl says: elsewhere it throws
// RefusedLink. `links` counts the links followed, for the system's limit on
// one resolution (40: ELOOP past it). Opened for reading where it may be,
// else as a path only; `readable` tells which. Throws the system's errors.
File walk_to_dir(int at, const std::string& path, int& links, bool* readable = nullptr);
// The refusal of a path whose directory lies behind such a link: `subject`
// ("the output `x` lies in") and why.
IndexError refused_on_the_way(const std::string& subject);

// Gives the file open at `fd` the mode and access ACL of the file it
// replaces; where the file system takes no ACL, the mode alone, its group
// bits never wider than the ACL's group entry. Failures keep what the file
// has (the write still succeeds), which is never wider than `mode`: the
// file was made with its owner bits alone.
void give_mode(int fd, mode_t mode, const std::optional<std::vector<unsigned char>>& acl) noexcept;
// Gives it (its status `st`) the replaced file's owner and group where we may.
void give_owner(int fd, const struct stat& st, uid_t uid, gid_t gid, mode_t mode);

}  // namespace quorvale::output
