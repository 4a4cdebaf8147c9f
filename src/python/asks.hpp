// The asks of a call's work as the tests measure them. Every place where the
// binding answers a long loop's ask (a look at the signals, a stop probe or
// a pause called) marks it here. A build of the binding with
// QUORVALE_RECORD_ASKS, the test-only module _asks, keeps the longest stretch
// of CPU time one thread spent between two of them: a loop that left its
// ask out shows as a long stretch, whether or not it counted its work. In
// every other build the marks are empty and cost nothing.
#pragma once

#include <cstdint>

namespace quorvale::python::asks {

#ifdef QUORVALE_RECORD_ASKS
// An ask on the calling thread: the CPU time it spent since its last mark
// (since it started, for a thread that has none) is a stretch.
void asked() noexcept;
// The calling thread starts new work: what it spent before is no stretch of
// this work (a pooled thread handed a task).
void begin() noexcept;
// A stop probe that only reads what a watching thread found (see
// `watched`, key_source.hpp) is an ask only while one watches: then
// asked(), else nothing. watch(true) and watch(false) bracket a watch.
void asked_if_watched() noexcept;
void watch(bool on) noexcept;
// Forgets every stretch and begins the calling thread.
void reset() noexcept;
// The longest stretch since the last reset, the calling thread's current
// one included, in CPU nanoseconds.
std::uint64_t longest_ns() noexcept;
#else
inline void asked() noexcept {}
inline void begin() noexcept {}
inline void asked_if_watched() noexcept {}
inline void watch(bool) noexcept {}
#endif

}  // namespace quorvale::python::asks
