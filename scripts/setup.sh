#!/usr/bin/env bash
# Sets quorvale up on a fresh Debian machine and builds it. Idempotent: a
# second run only rebuilds what changed.
#
#   scripts/setup.sh          what the package and the demo need: g++ and the
#                             Python headers (apt), a virtual environment .venv
#                             on the newest CPython >= 3.11 found here with the
#                             pinned build tools (requirements.txt), and the
#                             package itself, built into .venv
#   scripts/setup.sh --tests  the same and what the tests add: clang-16 and its
#                             runtimes, GoogleTest, a word list, acl (apt), and
#                             the test-only packages (requirements-dev.txt)
#   scripts/setup.sh --tests --oldest
#                             after either: the oldest CPython >= 3.11 found
#                             here, when its version is older than .venv's, in
#                             .venv-3.<minor> with requirements-test.txt, its
#                             package built over the core that .venv's build
#                             compiled (the core does not depend on Python).
#                             Prints that environment's directory, or nothing
#                             when the machine has one such interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tests=false
oldest=false
for arg in "$@"; do
  case "$arg" in
    --tests) tests=true ;;
    --oldest) oldest=true ;;
    *) echo "usage: scripts/setup.sh [--tests [--oldest]]" >&2; exit 2 ;;
  esac
done

log() { printf '[setup] %s\n' "$*" >&2; }

# --- system packages ---------------------------------------------------------
# The package builds with g++ against the interpreter's headers (Debian's
# python3 needs python3-dev for them and python3-venv for a virtual
# environment); CMake and Ninja come from PyPI.
apt_packages=(g++ python3-dev python3-venv)
# The tests add clang-16 with its runtimes (libFuzzer, the sanitizers) and
# llvm-16 (the symbolizer) for the fuzz targets, GoogleTest for the C++
# tests, wamerican-huge (the real-word corpus of the dictionary search
# tests) and acl (setfacl, getfacl: the output tests give a file an access
# ACL). Their recommends are left out: llvm-16 recommends llvm-16-dev (300
# MB of libraries to build LLVM tools against), which nothing here uses.
test_apt_packages=(clang-16 libclang-rt-16-dev llvm-16 libgtest-dev wamerican-huge acl)
missing=()
missing_tests=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in "${apt_packages[@]}"; do installed "$p" || missing+=("$p"); done
if $tests; then
  for p in "${test_apt_packages[@]}"; do installed "$p" || missing_tests+=("$p"); done
fi

# Another package manager may hold apt's locks (unattended upgrades at boot):
# apt-get waits for none of them by itself, or (with DPkg::Lock::Timeout) for
# dpkg's alone, not for the lists of `update` nor the download directory. So
# each apt-get waits while /proc/locks shows one held, for ten minutes at
# most, and runs again when one was taken between the wait and the run.
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
apt_deadline=$((SECONDS + 600))

# Prints "<lock file> <pid>" of the first lock held; fails when none is.
apt_lock_held() {
  local f dev ino id pid
  for f in "${apt_locks[@]}"; do
    read -r dev ino < <(stat -c '%d %i' "$f" 2>/dev/null) || continue
    # /proc/locks names a file as major:minor:inode, the numbers in hex.
    id=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
    pid=$(awk -v id="$id" '{ for (i = 2; i <= NF; i++) if ($i == id) { print $(i - 1); exit } }' /proc/locks 2>/dev/null)
    if [ -n "$pid" ]; then
      echo "$f $pid"
      return 0
    fi
  done
  return 1
}

apt_wait() {
  local held said=""
  while held=$(apt_lock_held) && [ "$SECONDS" -lt "$apt_deadline" ]; do
    if [ "$held" != "$said" ]; then
      log "waiting for ${held% *}, held by process ${held##* } ($(cat "/proc/${held##* }/comm" 2>/dev/null || echo gone)), up to $((apt_deadline - SECONDS)) s more"
      said=$held
    fi
    sleep 2
  done
}

apt_run() {  # apt-get arguments
  local status
  while :; do
    apt_wait
    $sudo_cmd apt-get -o DPkg::Lock::Timeout=$((apt_deadline > SECONDS ? apt_deadline - SECONDS : 0)) "$@" && return 0 || status=$?
    apt_lock_held >/dev/null && [ "$SECONDS" -lt "$apt_deadline" ] || return "$status"
  done
}

if [ $((${#missing[@]} + ${#missing_tests[@]})) -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  log "updating the package lists"
  apt_run update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt_run install -y -qq "${missing[@]}" >/dev/null
  fi
  if [ ${#missing_tests[@]} -gt 0 ]; then
    log "installing ${missing_tests[*]} (for the tests; some 400 MB)"
    DEBIAN_FRONTEND=noninteractive apt_run install -y -qq --no-install-recommends "${missing_tests[@]}" >/dev/null
  fi
fi

# --- interpreter -------------------------------------------------------------
# A CPython 3.11 or later that can make a virtual environment and has its
# headers: the newest found here, or (`oldest`) the oldest.
pick_python() {  # newest|oldest
  local best="" bestver=0 c v
  local candidates=()
  for v in $(seq 30 -1 11); do
    c=$(command -v "python3.$v" 2>/dev/null || true)
    [ -n "$c" ] && candidates+=("$c")
  done
  for c in /root/.pyenv/versions/3.*/bin/python3 /usr/local/bin/python3.* /usr/bin/python3.* "$(command -v python3 2>/dev/null || true)"; do
    [ -x "$c" ] && candidates+=("$c")
  done
  for c in "${candidates[@]}"; do
    v=$("$c" - 2>/dev/null <<'PY' || true
import sys, sysconfig, os, venv, ensurepip
inc = sysconfig.get_paths()["include"]
if sys.version_info >= (3, 11) and os.path.exists(os.path.join(inc, "Python.h")) and sys.implementation.name == "cpython":
    print(sys.version_info[0] * 10000 + sys.version_info[1] * 100 + sys.version_info[2])
PY
)
    case "$v" in ''|*[!0-9]*) continue ;; esac
    if [ "$bestver" -eq 0 ] || { [ "$1" = newest ] && [ "$v" -gt "$bestver" ]; } ||
       { [ "$1" = oldest ] && [ "$v" -lt "$bestver" ]; }; then
      best=$c; bestver=$v
    fi
  done
  [ -n "$best" ] || { log "no CPython >= 3.11 with headers and venv found"; exit 1; }
  echo "$best"
}

# A requirements file and those it includes (-r), and a digest of them all.
req_closure() {  # file
  local inc
  echo "$1"
  for inc in $(sed -n 's/^-r  *//p' "$1"); do req_closure "$(dirname "$1")/$inc"; done
}
req_sum() {  # file
  cat $(req_closure "$1") | sha256sum | cut -d' ' -f1
}

# Makes (or keeps) the virtual environment `dir` on interpreter `python`,
# with the pinned packages of the requirements file `req`. The environment
# keeps the digests of the files installed in it, so that the main job's
# set-up after the tests' (whose file includes the main job's) installs
# nothing.
make_venv() {  # dir python req
  local dir=$1 python=$2 req=$3 want have="" f
  want=$("$python" -c 'import sys; print(sys.version)')
  [ -f "$dir/.quorvale-python" ] && have=$(cat "$dir/.quorvale-python")
  if [ ! -x "$dir/bin/python" ] || [ "$have" != "$want" ]; then
    log "creating $dir with $python"
    rm -rf "$dir"
    "$python" -m venv "$dir"
    echo "$want" > "$dir/.quorvale-python"
  fi
  if ! grep -qx "$(req_sum "$req")" "$dir/.quorvale-req" 2>/dev/null; then
    log "installing the pinned Python packages of $req into $dir"
    "$dir/bin/python" -m pip install -q --upgrade pip >&2
    "$dir/bin/python" -m pip install -q -r "$req" >&2
    for f in $(req_closure "$req"); do req_sum "$f"; done >> "$dir/.quorvale-req"
  fi
}

# --- the package -------------------------------------------------------------
# Built in build/<wheel tag> (pyproject.toml; scripts/wheel_build_dir.py
# names it), one directory per interpreter, which scripts/test.sh also
# builds the C++ tests in: one build of the core serves the demo, pytest and the
# plain C++ tests. Warnings in our code are errors there too, so that the
# package's own build is the one checked. `core_from` names the build
# directory whose core to link instead of compiling one (or is empty).
#
# pip shows nothing of a build it runs quietly, and verbosely all of it: the
# build's own log goes to build/<wheel tag>.log, and here a line a stage and
# one each tenth of the files compiled.
build_package() {  # venv core_from
  local venv=$1 core_from=$2 dir log
  dir=$("$venv/bin/python" scripts/wheel_build_dir.py "$root")
  log=$dir.log
  mkdir -p "$(dirname "$dir")"
  if [ -n "$core_from" ]; then
    log "building and installing quorvale into $venv (the binding alone, over the core of ${core_from#"$root"/}); its log: ${log#"$root"/}"
  else
    log "building and installing quorvale into $venv (the first time it compiles some 100 files: about 4 minutes of CPU, 2-3 minutes on two cores); its log: ${log#"$root"/}"
  fi
  local status=0
  : >"$log"
  "$venv/bin/python" -m pip install -v --no-build-isolation --no-deps -C cmake.define.QUORVALE_WERROR=ON \
    -C "cmake.define.QUORVALE_CORE_FROM=$core_from" . >"$log" 2>&1 &
  local pid=$! started=$SECONDS
  # Follows the log as it grows: the stages scikit-build-core names, and
  # Ninja's [done/total] every tenth.
  tail -n +1 --pid=$pid -f "$log" 2>/dev/null | awk '
    /^ *\*\*\* / { sub(/^ *\*\*\* /, ""); printf "[setup]   %s\n", $0; fflush(); next }
    match($0, /\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, RSTART + 1, RLENGTH - 2), n, "/")
      if (n[1] >= 1 && n[2] > 1 && (n[1] == n[2] || int(10 * n[1] / n[2]) > int(10 * (n[1] - 1) / n[2]))) {
        printf "[setup]   %d of %d build steps\n", n[1], n[2]; fflush()
      }
    }' >&2
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    log "the build failed (status $status); the end of ${log#"$root"/}:"
    tail -n 60 "$log" >&2
    exit "$status"
  fi
  log "built and installed in $((SECONDS - started)) s"
}

newest=$(pick_python newest)
make_venv .venv "$newest" "$($tests && echo requirements-dev.txt || echo requirements.txt)"
build_package .venv ""

if $oldest; then
  old=$(pick_python oldest)
  minor() { "$1" -c 'import sys; print(sys.version_info[1])'; }
  if [ "$(minor "$old")" -ge "$(minor "$newest")" ]; then
    log "one CPython >= 3.11 here ($("$newest" -c 'import sys; print(sys.version.split()[0])')): nothing more to set up"
    exit 0
  fi
  venv=.venv-3.$(minor "$old")
  make_venv "$venv" "$old" requirements-test.txt
  build_package "$venv" "$("$root/.venv/bin/python" scripts/wheel_build_dir.py "$root")"
  echo "$root/$venv"
fi
