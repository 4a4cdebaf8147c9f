# cmake -DSRC=<src dir> -DUNIT=<the output unit's folder> -P file_calls.cmake
# The output unit's fence: no code under SRC outside UNIT opens, lists,
# renames, links or removes a file by path (a system call taking a path,
# a stdio or iostream file, std::filesystem). Every file a build makes or
# replaces is reached through the unit, by descriptor. A caller's own input
# (keys, a blob to load) is opened through the unit's File::open_read. The
# unit itself must hold such calls, so that a renamed unit cannot leave a
# fence that passes for the wrong reason.
set(calls "open|openat|open64|openat2|creat|creat64|fopen|opendir|fdopendir|readdir|scandir|rename|renameat|renameat2|unlink|unlinkat|rmdir|mkdir|mkdirat|link|linkat|symlink|symlinkat|mkfifo|mkfifoat|mknod|mknodat|truncate|remove|chmod|chown|lchown|utime|utimes|setxattr|lsetxattr|removexattr")
set(by_path "(^|[^A-Za-z0-9_>.])::(${calls})[ \t]*\\(|(^|[^A-Za-z0-9_:.>])(fopen|opendir|fdopendir|freopen)[ \t]*\\(|std::filesystem|std::(i|o)?fstream|std::(remove|rename)[ \t]*\\(")
file(GLOB_RECURSE files "${SRC}/*.hpp" "${SRC}/*.cpp")
if(NOT files)
  message(FATAL_ERROR "no sources under ${SRC}")
endif()
set(found "")
set(inside 0)
foreach(f ${files})
  file(STRINGS "${f}" lines REGEX "${by_path}")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*//")
      continue()
    endif()
    string(FIND "${f}" "${UNIT}/" at)
    if(at EQUAL 0)
      math(EXPR inside "${inside} + 1")
    else()
      string(APPEND found "\n  ${f}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "files reached by path outside the output unit:${found}")
endif()
if(inside EQUAL 0)
  message(FATAL_ERROR "no call by path inside ${UNIT}: is it still the output unit's folder?")
endif()
