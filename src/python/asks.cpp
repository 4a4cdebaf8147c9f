#include "asks.hpp"

#ifdef QUORVALE_RECORD_ASKS

#include <time.h>

#include <atomic>

namespace quorvale::python::asks {

namespace {

std::atomic<std::uint64_t> g_longest{0};
std::atomic<int> g_watching{0};

std::uint64_t thread_cpu_ns() noexcept {
  timespec t;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void keep(std::uint64_t stretch) noexcept {
  std::uint64_t seen = g_longest.load(std::memory_order_relaxed);
  while (stretch > seen && !g_longest.compare_exchange_weak(seen, stretch, std::memory_order_relaxed)) {
  }
}

// A thread's last mark. A thread's CPU clock starts at 0, so one that never
// marked counts from its start; the stretch it ends with counts when it
// exits (a worker's last stretch, after its last ask).
struct Mark {
  std::uint64_t last = 0;
  void end_stretch() noexcept {
    const std::uint64_t now = thread_cpu_ns();
    keep(now - last);
    last = now;
  }
  ~Mark() { end_stretch(); }
};

thread_local Mark t_mark;

}  // namespace

void asked() noexcept { t_mark.end_stretch(); }

void begin() noexcept { t_mark.last = thread_cpu_ns(); }

void asked_if_watched() noexcept {
  if (g_watching.load(std::memory_order_relaxed) > 0) asked();
}

void watch(bool on) noexcept { g_watching.fetch_add(on ? 1 : -1, std::memory_order_relaxed); }

void reset() noexcept {
  g_longest.store(0, std::memory_order_relaxed);
  begin();
}

std::uint64_t longest_ns() noexcept {
  t_mark.end_stretch();
  return g_longest.load(std::memory_order_relaxed);
}

}  // namespace quorvale::python::asks

#endif
