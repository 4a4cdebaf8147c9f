// The pause of a long walk: a hook the walk calls now and then between its
// steps, never inside one, so that its caller can look up while it runs (a
// Python caller re-attaches to the interpreter to run its signal handlers)
// and end the walk by throwing. An empty hook is never called.
#pragma once

#include <cstdint>
#include <type_traits>

#include "build_context.hpp"
#include "error.hpp"

namespace quorvale {

// A reference to the caller's hook, which must outlive the walk: two words,
// made for nothing on every call of a short walk that never pauses.
class Pause {
 public:
  // The empty pause: no_pause, none made of `{}`.
  explicit constexpr Pause(detail::Empty) noexcept {}
  template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, Pause> && !std::is_same_v<std::remove_cv_t<F>, StopProbe> &&
             !std::is_same_v<std::remove_cv_t<F>, detail::Empty>)
  Pause(F& hook) noexcept  // implicit: a walk is handed the hook itself (a stop probe is no pause)
      : hook_(const_cast<void*>(static_cast<const void*>(&hook))),
        call_([](void* h) { (*static_cast<F*>(h))(); }) {}
  explicit operator bool() const noexcept { return call_ != nullptr; }
  void operator()() const { call_(hook_); }

 private:
  void* hook_ = nullptr;
  void (*call_)(void*) = nullptr;
};

// The one empty pause, for a walk nobody can interrupt or one whose caller
// paces it from outside, a bounded chunk at a time: hand it with a word of
// why.
inline constexpr Pause no_pause{detail::Empty{}};

// Calls the pause, if any, out of line: a walk's loop keeps the call (and
// its unwinding) off its hot path.
[[gnu::noinline, gnu::cold]] inline void take_pause(const Pause& pause) {
  if (pause) pause();
}

// Ends the work with IndexError (Io, Interrupted) when the probe answers yes.
inline void stop_if(const StopProbe& probe) {
  if (probe && probe()) throw IndexError::io_kind(IoKind::Interrupted);
}

// The one meter of a long loop's work, a walk's steps or a build's bytes and
// items alike: once `every` units have been charged since its last ask it
// asks what it was made over, a walk's pause (which ends the walk by
// throwing) or a build's stop probe (a yes ends the step as stop_if), so a
// loop over long keys asks as often, per second, as one over short keys.
// Charging is a subtraction and a compare; the ask is out of line. One meter
// a thread: a worker keeps its own.
class Pacer {
 public:
  // A walk's steps between pauses.
  static constexpr std::uint64_t EVERY = std::uint64_t{1} << 14;
  // A build's units of work between asks: about a millisecond of the slowest
  // step, and rare enough that asking costs nothing measurable.
  static constexpr std::uint64_t BUDGET = std::uint64_t{1} << 20;

  explicit Pacer(const Pause& pause, std::uint64_t every = EVERY) noexcept
      : pause_(&pause), every_(every), left_(every) {}
  explicit Pacer(const StopProbe& stop, std::uint64_t every = BUDGET) noexcept
      : stop_(&stop), every_(every), left_(every) {}
  // It keeps the address of what it asks: never a temporary's.
  Pacer(const Pause&&, std::uint64_t = EVERY) = delete;
  Pacer(const StopProbe&&, std::uint64_t = BUDGET) = delete;
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;
  ~Pacer() { charged_on_this_thread_ += every_ - left_; }

  // Charges `work` units (a walk's steps; a build's bytes handled plus
  // items) and asks once they pass the meter's allowance.
  void step(std::uint64_t work = 1) {
    if (work < left_) {
      left_ -= work;
      return;
    }
    ask(work);
  }
  // The stop probe of a build's meter, for the helpers a step hands on.
  const StopProbe& probe() const noexcept { return stop_ ? *stop_ : nothing_to_stop; }

  // The work charged on the calling thread up to its meters' last asks (and
  // their ends): a probe can tell from it how much work passed between two
  // of its asks.
  static std::uint64_t charged_on_this_thread() noexcept { return charged_on_this_thread_; }

 private:
  [[gnu::noinline, gnu::cold]] void ask(std::uint64_t work) {
    charged_on_this_thread_ += every_ - left_ + work;
    left_ = every_;
    if (pause_) {
      if (*pause_) (*pause_)();
    } else {
      stop_if(*stop_);
    }
  }

  const Pause* pause_ = nullptr;
  const StopProbe* stop_ = nullptr;
  std::uint64_t every_;
  std::uint64_t left_;
  static inline thread_local std::uint64_t charged_on_this_thread_ = 0;
};

}  // namespace quorvale
