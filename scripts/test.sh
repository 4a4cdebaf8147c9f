#!/usr/bin/env bash
# Every test: the C++ tests in the package's own build and under the
# sanitizers, a short run of every fuzz target, then pytest against the
# installed package, and again the tests that depend on the interpreter on
# the oldest CPython >= 3.11 here. README.md has its time on two cores, the
# room it leaves in build/ and the load they were measured at.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
stage_start=$started
stage() {  # name of the stage that starts; prints how long the last one took
  local now; now=$(date +%s)
  [ -n "${stage_name:-}" ] && printf '== %s took %d s\n' "$stage_name" $((now - stage_start))
  stage_name=$1; stage_start=$now
  [ -n "$1" ] && echo "== $1"
  return 0
}
version() { "$1" -c 'import sys; print("CPython", sys.version.split()[0])'; }

# Every build here fails on a warning in our code: setup.sh builds and
# installs the package that way, in build/<wheel tag> (pyproject.toml).
export QUORVALE_WERROR=ON
# The package for the newest CPython here, and for the oldest when it is
# older (its directory printed; nothing when the machine has one).
stage "setup and the package's build"
oldest=$(scripts/setup.sh --tests --oldest)
export PATH="$(pwd)/.venv/bin:$PATH"
wheel_dir=$(.venv/bin/python scripts/wheel_build_dir.py "$(pwd)")
jobs=$(nproc 2>/dev/null || echo 2)

cpp_build() {  # dir sanitizer build-type [more cmake arguments]
  local dir=$1 san=$2 type=$3; shift 3
  cmake -Wno-unused-cli -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DQUORVALE_TESTS=ON \
    -DQUORVALE_SANITIZE="$san" -DQUORVALE_WERROR=ON -DPython_EXECUTABLE="$(pwd)/.venv/bin/python" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The plain C++ tests join the package's build directory: same flags, so the
# core is compiled once for both. The package's next build turns the tests
# off again and rebuilds nothing.
stage "C++ tests (the package's build)"
cpp_build "$wheel_dir" "" Release -DQUORVALE_EXTENSION=ON
ctest --test-dir "$wheel_dir" --output-on-failure -j "$jobs"

# Debug info only where a report needs line numbers, and at a level that
# gives them (-g1); the sanitizer builds' layers are shared libraries. ASan
# at -O1: its tests run several times faster than at -O0.
stage "C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cpp_build build/asan asan Debug -DQUORVALE_EXTENSION=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

if compgen -G "tests/cpp/*_mt_test.cpp" >/dev/null; then
  stage "C++ tests (ThreadSanitizer)"
  cpp_build build/tsan tsan RelWithDebInfo -DQUORVALE_EXTENSION=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs"
fi

stage "Fuzz targets (libFuzzer under ASan+UBSan, ${QUORVALE_FUZZ_SECONDS:-25}s each; QUORVALE_FUZZ_SECONDS sets it)"
fuzz/run.sh

stage "Python tests ($(version .venv/bin/python))"
QUORVALE_TEST_EXT="$wheel_dir/pyext" .venv/bin/python -m pytest -q --durations=20 tests/python

# The binding reads the interpreter's state, and CPython's internals differ
# between versions (3.11 keeps the current thread's state for the process,
# 3.12 one for each thread): the tests that depend on them, marked
# `interpreter` (the frame, threads, the interpreter's end, signals, the asks
# recorder), run on the oldest CPython here too, its package built over the
# core built above.
if [ -n "$oldest" ]; then
  stage "the test extensions for $(version "$oldest/bin/python") (the binding alone, over the core above)"
  oldest_dir=$("$oldest/bin/python" scripts/wheel_build_dir.py "$(pwd)")
  cmake -Wno-unused-cli -S . -B "$oldest_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVALE_TESTS=ON \
    -DQUORVALE_WERROR=ON -DQUORVALE_CORE_FROM="$wheel_dir" -DPython_EXECUTABLE="$oldest/bin/python" >/dev/null
  cmake --build "$oldest_dir" -j "$jobs"
  stage "Python tests marked interpreter ($(version "$oldest/bin/python"))"
  # Only the files that hold such tests are collected: the others may need
  # packages the oldest's environment lacks (requirements-test.txt).
  QUORVALE_TEST_EXT="$oldest_dir/pyext" "$oldest/bin/python" -m pytest -q --durations=10 -m interpreter \
    $(grep -l 'pytest.mark.interpreter' tests/python/test_*.py)
else
  echo "== the only CPython >= 3.11 here is $(version .venv/bin/python): the tests marked interpreter ran once, above"
fi

stage ""
echo "== all tests passed in $(( $(date +%s) - started )) s; build/ holds $(du -sh build | cut -f1)"
