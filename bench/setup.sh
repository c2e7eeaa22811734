#!/usr/bin/env bash
# Idempotent set-up of the benchmark virtualenv .venv-bench: the same Python 3.13 as
# .venv, the peers of bench/requirements.txt from PyPI, and the project's own kiv
# (built and installed into .venv by scripts/setup.sh) made importable through a .pth
# file. A peer whose install fails is logged under .venv-bench/failed/ and later
# reported as not available; the other peers still install.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -x .venv/bin/python ] || { echo "bench: run 'make setup' first (no .venv)" >&2; exit 1; }
base="$(.venv/bin/python -c 'import sys; print(sys._base_executable)')"

if [ ! -x .venv-bench/bin/python ] || ! .venv-bench/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  echo "bench: creating .venv-bench with $base"
  rm -rf .venv-bench
  "$base" -m venv .venv-bench
  .venv-bench/bin/python -m pip install -q --upgrade pip
fi

stamp=.venv-bench/.requirements-stamp
if [ ! -f "$stamp" ] || [ bench/requirements.txt -nt "$stamp" ]; then
  mkdir -p .venv-bench/failed
  ok=1
  # One package at a time, so that one failure does not keep the others out.
  while read -r req; do
    req="${req%%#*}"; req="$(echo "$req" | xargs)"
    [ -n "$req" ] || continue
    name="${req%%[*}"; name="${name%%[=<>]*}"
    echo "bench: installing $req"
    if .venv-bench/bin/python -m pip install -q "$req" > ".venv-bench/failed/$name.log" 2>&1; then
      rm -f ".venv-bench/failed/$name.log"
    else
      ok=0
      echo "bench: installing $req failed (.venv-bench/failed/$name.log); it will be reported as not available" >&2
    fi
  done < bench/requirements.txt
  [ "$ok" = 1 ] && touch "$stamp"
fi

# kiv: the project's installed module, found after the benchmark venv's own packages.
platlib="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
bench_site="$(.venv-bench/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
echo "$platlib" > "$bench_site/kiv-project.pth"
if ! .venv-bench/bin/python -c 'import _kiv' 2>/dev/null; then
  echo "bench: _kiv does not import from $platlib; kiv will be reported as not available" >&2
fi
