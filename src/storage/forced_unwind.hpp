// The forced unwind of a thread ended from outside.
#pragma once

#include <exception>

namespace quorvale {

// What ends a thread from outside: glibc's pthread_exit unwinds the thread's
// stack as an exception of its own (abi::__forced_unwind), and CPython calls
// it on a thread that takes the interpreter back once the interpreter is
// shutting down (a daemon thread inside a long call when the program ends).
// Every cleanup runs on the way, but it is no error to handle: a handler
// that meets it and ends without rethrowing it, or keeps it to rethrow later,
// aborts the process, and so does a noexcept frame it reaches. So a
// catch-all that does more than clean up and rethrow lets it pass first:
//   catch (...) { if (handling_forced_unwind()) throw; ... }
// It is told by what it is not, a C++ exception of this program (none other
// can be kept in an exception_ptr either): a handler that names the type
// binds a reference to no object, which the undefined-behaviour sanitizer
// refuses. Inside a catch-all only.
inline bool handling_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace quorvale
