#!/usr/bin/env bash
# Idempotent set-up for a fresh Debian 12/13 machine: system packages, Python 3.13,
# the project virtualenv and the build. Fast when everything is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# CMake 3.26 or later comes from PyPI into .venv (requirements-dev.txt; the
# Makefile puts .venv/bin first on PATH): Debian 12's cmake is 3.25.
need_pkgs=(llvm-19-dev libboost-dev libfmt-dev libgtest-dev libssl-dev zlib1g-dev libzstd-dev graphviz ninja-build g++ clang-19 libclang-rt-19-dev)
missing=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Debian 13 packages Python 3.13 (with its headers, which the build needs);
# Debian 12 has none, so there it is a pyenv build (README, "Set up and run").
if [ ! -x /usr/bin/python3.13 ] && grep -qx 'VERSION_ID="13"' /etc/os-release 2>/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >/dev/null
fi

find_python() {
  if [ -x /usr/bin/python3.13 ]; then echo /usr/bin/python3.13; return; fi
  local root; root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
  for d in "$root"/versions/3.13*; do
    [ -x "$d/bin/python3.13" ] && { echo "$d/bin/python3.13"; return; }
  done
  command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys' 2>/dev/null && { command -v python3.13; return; }
  echo "setup: no Python 3.13 found (system python3.13 or a pyenv 3.13 build); on Debian 12:" >&2
  echo "  curl -fsSL https://pyenv.run | bash && ~/.pyenv/bin/pyenv install 3.13" >&2
  echo "  (README, \"Set up and run\", lists the packages pyenv's build needs)" >&2
  exit 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  PY="$(find_python)"
  echo "setup: creating .venv with $PY"
  rm -rf .venv
  if ! "$PY" -m venv .venv 2>/dev/null; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get install -y -qq python3.13-venv >/dev/null
    "$PY" -m venv .venv
  fi
fi

stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi

# Incremental: the build tree persists in build/, so a second run only relinks what changed.
.venv/bin/python -m pip install -q --no-build-isolation --no-deps \
  -C build-dir=build/{wheel_tag} -C cmake.build-type=Release .
