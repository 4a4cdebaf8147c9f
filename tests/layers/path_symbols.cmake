# cmake -DNM=<nm> -DUNIT=<the output unit's folder, as it shows in an object's
#       path> -DOBJECTS=<objects, separated by |> -P path_symbols.cmake
# cmake -DPROBE=<file of nm lines> -P path_symbols.cmake
#
# The output unit's fence, read from the compiled code: no object of the
# library outside the unit calls a function of the C or C++ library that
# takes a path (opens, makes, lists, renames, links, removes, changes or
# looks up a file by its name), whatever the spelling that called it (a
# macro, a pointer, a header, a call split over lines). Every file a build
# makes or replaces is reached through the unit, by descriptor, and a file a
# caller names is opened through the unit's Input. The unit's own objects
# must call such functions, so that a moved unit cannot leave a fence that
# passes for the wrong reason. With PROBE, the matcher itself is checked
# over a file of nm's lines: every line of "caught" must be caught, and
# none of "passes".

# The C library's functions that take a path, with their large-file and
# fortified variants.
set(c_calls
  open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2 creat creat64
  fopen fopen64 freopen freopen64 opendir scandir scandir64 scandirat scandirat64 ftw ftw64 nftw nftw64
  glob glob64
  stat stat64 lstat lstat64 __xstat __xstat64 __lxstat __lxstat64 __fxstatat __fxstatat64 fstatat fstatat64
  statx statfs statfs64 statvfs statvfs64 access faccessat euidaccess eaccess pathconf
  unlink unlinkat remove rename renameat renameat2 mkdir mkdirat rmdir link linkat symlink symlinkat
  readlink __readlink_chk readlinkat __readlinkat_chk mkfifo mkfifoat mknod mknodat __xmknod __xmknodat
  truncate truncate64 chmod fchmodat lchmod chown fchownat lchown utime utimes lutimes utimensat futimesat
  setxattr lsetxattr getxattr lgetxattr listxattr llistxattr removexattr lremovexattr
  mkstemp mkstemp64 mkostemp mkostemp64 mkstemps mkstemps64 mkostemps mkostemps64 mkdtemp mktemp
  tmpfile tmpfile64 tmpnam tmpnam_r tempnam realpath __realpath_chk canonicalize_file_name
  chdir chroot name_to_handle_at inotify_add_watch fanotify_mark shm_open shm_unlink dlopen
  execv execve execvp execvpe execl execle execlp posix_spawn posix_spawnp system popen)
# The C++ library's: std::filesystem, and the file streams opened by a name.
set(cxx_calls
  "std::(__fs::)?filesystem::"
  "std::basic_filebuf<.*>::open\\("
  "std::__basic_file<.*>::open\\("
  "std::basic_[io]?fstream<.*>::basic_[io]?fstream\\((char const\\*|std::__cxx11::basic_string|std::basic_string|std::filesystem)"
  "std::basic_[io]?fstream<.*>::open\\(")
# The exceptions, each with its reason.
#   syscall: the futex waits and wakes that libstdc++ inlines into every
#   object using std::atomic's wait and notify; no code outside the unit
#   names it (the output unit itself uses it for capget and getdents64).
set(allowed syscall)

list(JOIN c_calls "|" c_alternatives)
list(JOIN cxx_calls "|" cxx_alternatives)
set(by_path "^(${c_alternatives})(@.*)?$|${cxx_alternatives}")

# The undefined symbols of `lines` (nm -A -u -C output: "object: U name")
# that take a path, as "object: name" lines.
function(path_calls lines out)
  set(found "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^(.*): +U (.*)$")
      continue()
    endif()
    set(object "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    if(symbol IN_LIST allowed)
      continue()
    endif()
    if(symbol MATCHES "${by_path}")
      list(APPEND found "${object}: ${symbol}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# nm's lines, one list element each (a symbol may hold ';').
function(read_lines text out)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(DEFINED PROBE)
  # Its lines read as nm's, the object named for what the matcher must do.
  file(READ "${PROBE}" text)
  read_lines("${text}" lines)
  path_calls("${lines}" calls)
  list(FILTER calls EXCLUDE REGEX "^caught: ")
  list(FILTER lines INCLUDE REGEX "^caught: +U ")
  set(missed "")
  foreach(line IN LISTS lines)
    path_calls("${line}" got)
    if(NOT got)
      string(APPEND missed "\n  not caught: ${line}")
    endif()
  endforeach()
  foreach(call IN LISTS calls)
    string(APPEND missed "\n  caught: ${call}")
  endforeach()
  if(missed)
    message(FATAL_ERROR "the fence's matcher misreads its probe:${missed}")
  endif()
  return()
endif()

string(REPLACE "|" ";" objects "${OBJECTS}")
if(NOT objects)
  message(FATAL_ERROR "no objects to read")
endif()
execute_process(COMMAND "${NM}" -A -u -C ${objects} OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${rc}): ${errors}")
endif()
read_lines("${text}" lines)
path_calls("${lines}" calls)
set(outside "")
set(inside 0)
foreach(call IN LISTS calls)
  string(FIND "${call}" "/${UNIT}/" at)
  if(at EQUAL -1)
    string(APPEND outside "\n  ${call}")
  else()
    math(EXPR inside "${inside} + 1")
  endif()
endforeach()
if(outside)
  message(FATAL_ERROR "files reached by path outside the output unit:${outside}")
endif()
if(inside EQUAL 0)
  message(FATAL_ERROR "no call by path in an object under ${UNIT}: is it still the output unit's folder?")
endif()
