// The stop types refuse at compile time what would make them empty by
// accident or leave them pointing at a dead temporary: an empty probe, runner
// or pause comes only from its named constant (no `{}`, no default, no
// nullptr), and what keeps the address of a probe or pause (a meter, the
// asking writer and hasher) is never made over a temporary. The build is the
// check; the test below only reads the named empties.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <type_traits>

#include "blob.hpp"
#include "build_context.hpp"
#include "pause.hpp"

using namespace quorvale;

namespace {

bool never() { return false; }
void hook() {}
using Hook = decltype(&hook);

// No empty one by accident.
static_assert(!std::is_default_constructible_v<StopProbe>);
static_assert(!std::is_default_constructible_v<OfflineRunner>);
static_assert(!std::is_default_constructible_v<Pause>);
static_assert(!std::is_constructible_v<StopProbe, std::nullptr_t>);
static_assert(!std::is_constructible_v<OfflineRunner, std::nullptr_t>);
template <class C>
concept made_of_braces = requires { C({}, {}); } || requires { C({}, {}, std::size_t{1}); };
static_assert(!made_of_braces<BuildContext>);
static_assert(!std::is_constructible_v<BuildContext, std::nullptr_t, std::nullptr_t>);
// ... while a probe, its named empty and the named runner make one.
static_assert(std::is_constructible_v<BuildContext, const StopProbe&, const OfflineRunner&>);
static_assert(std::is_constructible_v<BuildContext, decltype(&never), const OfflineRunner&, std::size_t>);
static_assert(std::is_constructible_v<Pause, Hook&>);

// Kept by address: made over a named probe or pause only.
static_assert(std::is_constructible_v<Pacer, const Pause&>);
static_assert(std::is_constructible_v<Pacer, const StopProbe&>);
static_assert(!std::is_constructible_v<Pacer, Pause>);
static_assert(!std::is_constructible_v<Pacer, StopProbe>);
static_assert(!std::is_constructible_v<Pacer, Hook&>);           // a pause made for the call
static_assert(!std::is_constructible_v<Pacer, decltype(&never)>);  // a probe made for the call
static_assert(std::is_constructible_v<blob::AskingWriter, BufWriter&, const StopProbe&>);
static_assert(!std::is_constructible_v<blob::AskingWriter, BufWriter&, StopProbe>);
static_assert(!std::is_constructible_v<blob::AskingWriter, BufWriter&, decltype(&never)>);
static_assert(std::is_constructible_v<blob::AskingHasher, BlockHasher&, const StopProbe&>);
static_assert(!std::is_constructible_v<blob::AskingHasher, BlockHasher&, StopProbe>);
static_assert(!std::is_constructible_v<blob::AskingHasher, BlockHasher&, decltype(&never)>);

TEST(StopTypes, TheNamedEmptiesAreEmpty) {
  EXPECT_FALSE(nothing_to_stop);
  EXPECT_FALSE(on_this_thread);
  EXPECT_FALSE(no_pause);
  const BuildContext context = BuildContext::unstoppable();
  EXPECT_FALSE(context.stop);
  EXPECT_FALSE(context.offline);
  // A std::function made of one is never empty, and calls it: the empty
  // probe still answers no and the empty runner still runs the step.
  const std::function<bool()> asked = nothing_to_stop;
  EXPECT_FALSE(asked());
  const std::function<void(const std::function<void()>&)> run = on_this_thread;
  bool ran = false;
  run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// A part of a build handed a context of its own runner or worker count keeps
// the caller's probe, the other of the two, and the memory a test shrank.
TEST(StopTypes, ADerivedContextKeepsWhatItDoesNotReplace) {
  const OfflineRunner runner = [](const std::function<void()>& step) { step(); };
  BuildContext context(never, runner, 3);
  context.limits.window = 7;
  const BuildContext here = context.with_runner(on_this_thread);
  EXPECT_TRUE(here.stop);
  EXPECT_FALSE(here.offline);
  EXPECT_EQ(here.threads, 3u);
  EXPECT_EQ(here.limits.window, 7u);
  const BuildContext wider = context.with_threads(BuildContext::ALL_PROCESSORS);
  EXPECT_TRUE(wider.stop);
  EXPECT_TRUE(wider.offline);
  EXPECT_EQ(wider.threads, BuildContext::ALL_PROCESSORS);
  EXPECT_EQ(wider.limits.window, 7u);
}

}  // namespace
