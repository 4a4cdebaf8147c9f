#include "key_source.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

void Parked::raise() {
  restore_raised_exception(exc_.release());
  throw_error_set();
}

namespace detail {

class Runner {
 public:
  // Starts the thread; throws std::system_error when it cannot. Runners are
  // never destroyed: a parked one waits for the process to end.
  Runner() { std::thread([this] { serve(); }).detach(); }

  void start(void (*task)(void*), void* context) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = task;
      context_ = context;
      over_ = false;
    }
    handed_.notify_one();
  }
  // Whether the task is over, waiting at most `wait`.
  bool wait_over(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return finished_.wait_for(lock, wait, [this] { return over_; });
  }
  void wait_over() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return over_; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      handed_.wait(lock, [this] { return task_ != nullptr; });
      void (*task)(void*) = task_;
      void* context = context_;
      lock.unlock();
      asks::begin();
      task(context);
      asks::asked();
      lock.lock();
      task_ = nullptr;
      over_ = true;
      finished_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable handed_;
  std::condition_variable finished_;
  void (*task_)(void*) = nullptr;
  void* context_ = nullptr;
  bool over_ = true;
};

namespace {

// The parked runners of this process.
struct Runners {
  std::mutex mutex;
  std::vector<Runner*> parked;
  pid_t pid = ::getpid();
};

Runners& runners() {
  static Runners* const r = new Runners;  // never destroyed, like the runners
  return *r;
}

void park_runner(Runner* runner) {
  Runners& r = runners();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.pid == ::getpid()) r.parked.push_back(runner);
}

}  // namespace

Runner* take_runner() {
  Runners& r = runners();
  {
    // Taken attached, so no other thread of the interpreter holds the lock
    // when it forks.
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.pid != ::getpid()) {
      // A forked child: the parked threads were its parent's.
      r.parked.clear();
      r.pid = ::getpid();
    }
    if (!r.parked.empty()) {
      Runner* runner = r.parked.back();
      r.parked.pop_back();
      return runner;
    }
  }
  try {
    return new Runner;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

void run_watched(Parked& parked, Runner& runner, void (*task)(void*), void* context) {
  asks::watch(true);
  runner.start(task, context);
  bool looking = !parked.failed();
  for (;;) {
    bool over = true;
    PyThreadState* const saved = PyEval_SaveThread();
    if (looking) over = runner.wait_over(LOOK_EVERY);
    else runner.wait_over();
    try {
      PyEval_RestoreThread(saved);
    } catch (...) {  // nothing but a forced unwind comes from here
      // The interpreter ends this thread, whose frames the task works in:
      // the task stops and is over before they go.
      parked.abandon();
      runner.wait_over();
      park_runner(&runner);
      throw;
    }
    if (over) break;
    asks::asked();
    if (PyErr_CheckSignals() < 0) {
      parked.park();
      looking = false;
    }
  }
  asks::watch(false);
  park_runner(&runner);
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
