// Park-and-probe: the keys of a Python iterable handed to a core streamed
// build (PerfectHashIndex.build_to_file, CompactHashIndex.build_to_file, and
// any other builder that takes a KeySource).
//
// A core build cannot carry a Python exception through its own code, and it
// must not be cut short by one either: it has files to remove. So the
// iterable's exception (or the TypeError of a non-str item) is parked in the
// call's `Parked` slot, the source simply ends, and the core asks the slot
// through its failure probe (`parked.probe()`: it then fails with its own
// "the source raised" error and writes nothing). Once the core has returned
// and cleaned up, `Parked::run` raises the parked exception in preference to
// the core's error or result, so the caller receives its own iterable's
// exception, unchanged.
//
// Usage, attached:
//   Parked parked;
//   PySource source(KeyStream(items), parked);   // iter(items) raises as is
//   std::uint64_t n = parked.run([&] { return Core::build(source, parked.probe(), ...); });
// The probe only reads whether the slot is filled (no Python object is
// touched), so a core may call it detached once the keys have all been read.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "output/output.hpp"
#include "streamed_keys.hpp"
#include "asks.hpp"
#include "frame.hpp"
#include "keys.hpp"

namespace quorvale::python {

// The first exception met by the key sources of one build call, or by the
// signal handlers while its work ran detached (see `watched`).
class Parked {
 public:
  // Takes the exception being raised out of the error state; only the first
  // one parked is kept.
  void park();
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // The core's failure probe: whether an exception is parked. It reads a
  // flag only, so any thread may ask it, detached.
  StopProbe probe() const {
    return [this] {
      asks::asked_if_watched();
      return failed();
    };
  }
  // The probe of a build that runs attached, on the calling thread, where
  // nothing else runs the signal handlers: an ask made attached runs them
  // (the build's meter asks by work) and parks what they raise. Asked
  // detached (a step that runs watched, or its workers) it reads the slot,
  // as probe() does.
  StopProbe looking_probe() {
    return [this] {
      if (attached()) {
        asks::asked();
        if (!failed() && PyErr_CheckSignals() < 0) park();
      } else {
        asks::asked_if_watched();
      }
      return failed();
    };
  }
  // Raises the parked exception (which must be there).
  [[noreturn]] void raise();
  // Runs the core build attached; a parked exception wins over the build's
  // own error and over its result. A build that a handler's exception met
  // past its last look at the probe has done its work: the call raises that
  // exception all the same, as the signal would have one bytecode later,
  // and no handler runs a second time. (A write never gets there: its
  // commit_output looks last, before its file replaces the old one.)
  template <class Build>
  auto run(Build&& build) -> decltype(build()) {
    try {
      if constexpr (std::is_void_v<decltype(build())>) {
        build();
        if (failed()) raise();
      } else {
        auto result = build();
        if (failed()) raise();
        return result;
      }
    } catch (const PyErrorSet&) {
      throw;
    } catch (...) {
      if (!handling_forced_unwind() && failed()) raise();
      throw;
    }
  }
  // Stops the work as a parked exception would, with none to raise: the
  // calling thread is being ended (see handling_forced_unwind).
  void abandon() noexcept { failed_.store(true, std::memory_order_release); }

 private:
  Ref exc_;
  std::atomic<bool> failed_{false};
};

namespace detail {
// A thread that runs watched work, one task at a time, and waits parked
// between tasks for the next. A task handed to a parked thread starts at
// once, where a new thread waits its turn behind every runnable thread of a
// loaded machine (2-3 ms at a load of 25 on 8 cores).
class Runner;
// A parked runner, or a new one; null when no thread can be started. Call
// attached.
Runner* take_runner();
// Runs task(context) on `runner` and waits for it, detached; while it waits
// it re-attaches every few milliseconds to run the signal handlers, parking
// the first exception one raises (which the work, polling `parked`'s probe,
// answers by stopping). The runner is parked again once the task is over.
void run_watched(Parked& parked, Runner& runner, void (*task)(void*), void* context);
}  // namespace detail

// Runs work() on a thread of its own while the calling thread watches the
// signal handlers (above): Ctrl-C reaches a long build that runs detached,
// whose own threads cannot run them. The work touches no Python object and
// must poll `parked.probe()`. What the work throws is rethrown here,
// attached; when no thread can be started the work runs detached in place.
template <class Work>
auto watched(Parked& parked, Work&& work) -> std::invoke_result_t<Work&> {
  using R = std::invoke_result_t<Work&>;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
  auto body = [&]() noexcept {
    try {
      if constexpr (std::is_void_v<R>) work();
      else result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
  };
  if (detail::Runner* runner = detail::take_runner()) {
    detail::run_watched(parked, *runner, [](void* b) { (*static_cast<decltype(body)*>(b))(); }, &body);
  } else {
    detached(body);
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// An offline runner for a build whose probe is `parked.probe()`: each step
// runs watched.
inline OfflineRunner watched_steps(Parked& parked) {
  return [&parked](const std::function<void()>& step) { watched(parked, [&] { step(); }); };
}

// Below both of these a build is over in a few milliseconds (up to 18 ms
// for 32,767 short keys and 256 KiB of long ones): it runs detached in place,
// not worth a thread of its own. Handed to one, a build of 10 ms costs some
// 5 % more CPU: its keys and tables are cold in the other core's caches.
inline constexpr std::size_t WATCH_FROM = std::size_t{1} << 15;
inline constexpr std::size_t WATCH_FROM_BYTES = std::size_t{1} << 18;
// The bytes of a key that its count already stands for: only the bytes
// beyond these weigh as long keys' bytes.
inline constexpr std::size_t SHORT_KEY_BYTES = 8;

// Whether a build over `keys` is long enough to be worth stopping: by their
// count, and by the bytes of their long keys (a few thousand long keys take
// seconds, while 30,000 words take no longer than their count says).
inline bool worth_watching(std::span<const std::string_view> keys) {
  if (keys.size() >= WATCH_FROM) return true;
  std::size_t beyond = 0;
  for (std::string_view key : keys) {
    if (key.size() <= SHORT_KEY_BYTES) continue;
    beyond += key.size() - SHORT_KEY_BYTES;
    if (beyond >= WATCH_FROM_BYTES) return true;
  }
  return false;
}
// The same over hash pairs, whose keys are hashed already: by their count.
inline bool worth_watching(std::size_t pairs) { return pairs >= WATCH_FROM; }

// A whole in-memory build, given the probe to poll: watched when it is
// worth it (above). Raises the handlers' exception when they stopped it.
template <class Build>
auto build_watched(bool worth, Build&& build) -> std::invoke_result_t<Build&, const StopProbe&> {
  if (!worth) return detached([&] { return build(nothing_to_stop); });  // too short to watch
  Parked parked;
  const StopProbe probe = parked.probe();
  return parked.run([&] { return watched(parked, [&] { return build(probe); }); });
}

// Puts a staged output in place once the work that staged it is over and
// nothing runs the signal handlers any more: they run a last time here
// (what they raise is parked, the old file stays, and the call raises it),
// then the rename runs detached, asking only whether anything is parked.
// Once the new file is in place no handler runs in this call: a signal that
// comes later is left to the interpreter, which raises it once the call has
// returned. Returns the new file's size.
inline std::uint64_t commit_output(Parked& parked, output::Output& out) {
  if (!parked.failed() && PyErr_CheckSignals() < 0) parked.park();
  const StopProbe stop = parked.probe();
  return detached([&] { return out.commit(stop); });
}

// The output of a write at `path`, made (its path resolved and checked, its
// scratch directory made) detached: what it meets is raised as the write's
// failure, before any work.
inline void open_output(std::optional<output::Output>& out, const std::string& path) {
  detached([&] { out.emplace(path); });
}

// A write from Python: its output made first (see open_output), then
// stage(output, stop) run as build_watched runs a build, and the file put in
// place. Watched when `worth` it (its stop the parked flag), then committed
// by commit_output. Otherwise, too short to be worth stopping, the whole
// write runs detached in place, its commit included: no handler runs in it,
// and a signal that comes meanwhile is left to the interpreter. Returns what
// stage returns.
template <class Stage>
auto write_watched(bool worth, const std::string& path, Stage&& stage)
    -> std::invoke_result_t<Stage&, output::Output&, const StopProbe&> {
  std::optional<output::Output> out;
  if (!worth) {
    return detached([&] {
      out.emplace(path);
      auto result = stage(*out, nothing_to_stop);  // too short to watch
      if (out->staged()) out->commit(nothing_to_stop);
      return result;
    });
  }
  Parked parked;
  const StopProbe probe = parked.probe();
  auto work = [&] {
    out.emplace(path);
    return stage(*out, probe);
  };
  return parked.run([&] {
    auto result = watched(parked, work);
    if (out->staged()) commit_output(parked, *out);
    return result;
  });
}

// One pass over a Python iterable as a core key source. The view handed out
// is the source's own copy of the key, valid until the next call. An absent
// stream (its iterable could not be made) gives no key.
class PySource : public KeySource {
 public:
  PySource(std::optional<KeyStream> stream, Parked& parked) : stream_(std::move(stream)), parked_(parked) {}
  bool next(std::string_view& key) override;
  // A str's UTF-8 form: the interpreter refuses to make one for a lone surrogate.
  bool yields_utf8() const noexcept override { return true; }

 private:
  std::optional<KeyStream> stream_;
  Parked& parked_;
  std::string buf_;
};

}  // namespace quorvale::python
