#include "key_source.hpp"

#include <signal.h>

#include <chrono>

namespace quorvale::python {

namespace {

// How often a watched build's caller runs the signal handlers: often enough
// that Ctrl-C feels immediate, rarely enough that the interpreter's other
// threads hardly notice.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(10);

}  // namespace

void Parked::park() {
  Ref exc(take_raised_exception());
  if (exc_) return;
  exc_ = std::move(exc);
  failed_.store(true, std::memory_order_release);
}

void Parked::park_signal() {
  const bool first = !exc_;
  park();
  if (first && exc_) from_signal_ = true;
}

void Parked::raise() {
  restore_raised_exception(exc_.release());
  throw_error_set();
}

void Parked::settle() {
  // A build that stood in spite of a signal has done its work (its file is
  // in place): the call returns it, and Ctrl-C comes at the next bytecode as
  // if it had come after the call.
  if (from_signal_ && PyErr_GivenExceptionMatches(exc_.get(), PyExc_KeyboardInterrupt)) {
    exc_ = Ref();
    PyErr_SetInterruptEx(SIGINT);
    return;
  }
  raise();
}

namespace detail {

void watch_until(Parked& parked, const std::atomic<bool>& done, std::mutex& mutex, std::condition_variable& woken) {
  bool looking = !parked.failed();
  for (;;) {
    bool over = false;
    Py_BEGIN_ALLOW_THREADS {
      std::unique_lock<std::mutex> lock(mutex);
      if (looking) {
        woken.wait_for(lock, LOOK_EVERY, [&] { return done.load(std::memory_order_acquire); });
      } else {
        woken.wait(lock, [&] { return done.load(std::memory_order_acquire); });
      }
      over = done.load(std::memory_order_acquire);
    }
    Py_END_ALLOW_THREADS
    if (over) return;
    if (PyErr_CheckSignals() < 0) {
      parked.park_signal();
      looking = false;
    }
  }
}

}  // namespace detail

bool PySource::next(std::string_view& key) {
  if (!stream_) return false;
  try {
    if (!stream_->next(buf_)) {
      stream_.reset();
      return false;
    }
  } catch (const PyErrorSet&) {
    parked_.park();
    stream_.reset();
    return false;
  }
  key = buf_;
  return true;
}

}  // namespace quorvale::python
