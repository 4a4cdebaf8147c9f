#!/usr/bin/env bash
# Installs everything quorvale needs on a fresh Debian machine and builds it:
# apt packages, a virtual environment (.venv) on the newest CPython >= 3.11
# found here, the pinned Python packages, and the quorvale package itself.
# Idempotent: a second run only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

log() { printf '[setup] %s\n' "$*" >&2; }

# --- system packages ---------------------------------------------------------
# clang-16 with its runtimes (libFuzzer, the sanitizers) and llvm-16 (the
# symbolizer) build and run the fuzz targets; everything else builds with g++.
# wamerican-huge is the real-word corpus of the dictionary search tests; acl
# (setfacl, getfacl) lets the output tests give a file an access ACL.
apt_packages=(g++ make libgtest-dev python3-dev python3-venv clang-16 libclang-rt-16-dev llvm-16 wamerican-huge acl)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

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

if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  apt_run update -qq
  DEBIAN_FRONTEND=noninteractive apt_run install -y -qq "${missing[@]}" >/dev/null
fi

# --- interpreter -------------------------------------------------------------
# The newest CPython 3.11 or later that can make a virtual environment and
# has its headers.
pick_python() {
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
    if [ "$v" -gt "$bestver" ]; then best=$c; bestver=$v; fi
  done
  [ -n "$best" ] || { log "no CPython >= 3.11 with headers and venv found"; exit 1; }
  echo "$best"
}

python_bin=$(pick_python)
want=$("$python_bin" -c 'import sys; print(sys.version)')
have=""
[ -f .venv/.quorvale-python ] && have=$(cat .venv/.quorvale-python)
if [ ! -x .venv/bin/python ] || [ "$have" != "$want" ]; then
  log "creating .venv with $python_bin"
  rm -rf .venv
  "$python_bin" -m venv .venv
  echo "$want" > .venv/.quorvale-python
fi

# --- Python packages ---------------------------------------------------------
req_sum=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat .venv/.quorvale-req 2>/dev/null || true)" != "$req_sum" ]; then
  log "installing pinned Python packages"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$req_sum" > .venv/.quorvale-req
fi

# --- the package -------------------------------------------------------------
# Built in build/<wheel tag> (pyproject.toml; scripts/wheel_build_dir.py
# names it), one directory per interpreter, which scripts/test.sh also
# builds the C++ tests in: one build of the core serves the demo, pytest and the
# plain C++ tests. Warnings in our code are errors there too, so that the
# package's own build is the one checked.
log "building and installing quorvale"
.venv/bin/python -m pip install -q --no-build-isolation --no-deps -C cmake.define.QUORVALE_WERROR=ON .
