// How a build runs: the probe it asks whether to give up, the runner of its
// steps that read no key, its worker count and its memory. Every build takes
// one context, and nothing in it is empty by accident: a caller that truly
// has nothing to stop says so with `nothing_to_stop`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace quorvale {

namespace detail {
// Makes the named empty probe, runner and pause: `{}` makes none of them.
struct Empty {
  explicit constexpr Empty() = default;
};
}  // namespace detail

// The number of online processors; 1 when the system cannot tell.
std::size_t online_processors();

// A long build's failure probe: whether to abandon the work (its source
// failed, or its caller asks it to stop). Besides where a build asks it by
// its own rules, the stages that read no key ask it between their steps and
// in their workers' claim loops, from any thread; an empty probe never
// answers yes. The one empty probe is nothing_to_stop: none is made of `{}`.
class StopProbe : public std::function<bool()> {
 public:
  using std::function<bool()>::function;
  StopProbe() = delete;
  StopProbe(std::nullptr_t) = delete;
  explicit StopProbe(detail::Empty) noexcept {}
  // An empty one answers no even when called: a std::function made of it
  // (which is never empty) calls it.
  bool operator()() const { return static_cast<bool>(*this) && std::function<bool()>::operator()(); }
};

// Runs a step of a build that reads no key; a Python caller runs it
// detached. An empty runner runs the step on the calling thread; the one
// empty runner is on_this_thread.
class OfflineRunner : public std::function<void(const std::function<void()>&)> {
 public:
  using std::function<void(const std::function<void()>&)>::function;
  OfflineRunner() = delete;
  OfflineRunner(std::nullptr_t) = delete;
  explicit OfflineRunner(detail::Empty) noexcept {}
  // An empty one runs the step in place even when called (see StopProbe).
  void operator()(const std::function<void()>& step) const {
    if (*this) {
      std::function<void(const std::function<void()>&)>::operator()(step);
    } else {
      step();
    }
  }
};

// The one probe that never answers yes, for work nobody can interrupt: a
// test, a bench, a copy of a section just built. Hand it with a word of why.
inline const StopProbe nothing_to_stop{detail::Empty{}};

// The runner of a caller that has no other thread to hand the offline steps
// to: they run where the build runs.
inline const OfflineRunner on_this_thread{detail::Empty{}};

// The memory of a streamed build; every production caller passes these
// values. pair_budget: bytes of hash pairs held during the intake (a buffer
// of max(1, budget / 16) pairs; fuller buffers are spilled as sorted runs);
// table_limit: the largest fingerprint table kept in memory; range_slots:
// the slots of one fingerprint range file beyond that (a multiple of 8, so
// that every range but the last is whole bytes of the table); window: the
// key bytes the perfect hash's second pass writes straight into its output
// before it goes through windows and a spill file.
struct StreamLimits {
  std::uint64_t pair_budget = std::uint64_t{1} << 28;
  std::uint64_t table_limit = std::uint64_t{1} << 28;
  std::uint64_t range_slots = std::uint64_t{1} << 24;
  std::uint64_t window = 0x2000000;
};

// A build's context: the probe it asks whether its source failed or it should
// stop (each build says when, and with which error), the runner of the steps
// that read no key, its worker count (ALL_PROCESSORS: one per online
// processor) and its memory (the production limits unless a test shrinks
// them). The probe and the runner have no default: a forgotten one does not
// compile.
struct BuildContext {
  static constexpr std::size_t ALL_PROCESSORS = 0;

  BuildContext(StopProbe stop_, OfflineRunner offline_) : stop(std::move(stop_)), offline(std::move(offline_)) {}
  BuildContext(StopProbe stop_, OfflineRunner offline_, std::size_t threads_)
      : stop(std::move(stop_)), offline(std::move(offline_)), threads(threads_) {}

  // A context for work nobody can interrupt and that has no other thread:
  // see nothing_to_stop.
  static BuildContext unstoppable(std::size_t threads = ALL_PROCESSORS) {
    return BuildContext(nothing_to_stop, on_this_thread, threads);
  }

  // This context for a part of the build with its own runner or worker
  // count: the probe, the rest of the two and the memory are kept.
  BuildContext with_runner(OfflineRunner runner) const {
    BuildContext c = *this;
    c.offline = std::move(runner);
    return c;
  }
  BuildContext with_threads(std::size_t threads_) const {
    BuildContext c = *this;
    c.threads = threads_;
    return c;
  }

  // The worker count: its own, else one per online processor.
  std::size_t workers() const { return threads != ALL_PROCESSORS ? threads : online_processors(); }
  // Runs a step that reads no key through the runner (in place when there
  // is none).
  void run_offline(const std::function<void()>& step) const {
    if (offline) {
      offline(step);
    } else {
      step();
    }
  }

  StopProbe stop;
  OfflineRunner offline;
  std::size_t threads = ALL_PROCESSORS;
  StreamLimits limits;
};

}  // namespace quorvale
