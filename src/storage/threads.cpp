#include "threads.hpp"

#include <unistd.h>

namespace quorvale {

std::size_t online_processors() {
  // Asked once: the system reads it from a file each time, which costs a
  // small build more than its work.
  static const std::size_t count = [] {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{1};
  }();
  return count;
}

}  // namespace quorvale
