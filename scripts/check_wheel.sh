#!/usr/bin/env bash
# The wheel is self-contained: built with pip (reusing setup.sh's build tree,
# so only packaging runs when nothing changed), installed into a fresh
# virtualenv in a temporary folder, its binaries need nothing outside the wheel
# but the C library, libstdc++, libgcc, libm and the loader, libkiv.so.1
# exports only its API, and a child that imports kiv and compiles a kernel
# never opens Debian's LLVM, {fmt} or libcrypto (LD_DEBUG=libs shows every
# library the loader opens, in the child and in kiv-jit, which inherits it).
#   scripts/check_wheel.sh [PYTHON]     (default .venv/bin/python)
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${1:-.venv/bin/python}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
start=$SECONDS

"$PY" -m pip wheel -q . --no-build-isolation --no-deps -w "$tmp/wheel" -C build-dir=build/{wheel_tag} \
  -C cmake.build-type=Release
wheel=$(ls "$tmp"/wheel/kiv-*.whl)
echo "check_wheel: $(basename "$wheel"), $(du -k "$wheel" | cut -f1) KB"

"$PY" -m venv --without-pip "$tmp/venv"
site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
"$PY" -m pip install -q --no-deps --no-index --target "$site" "$wheel"
# NumPy alone, from the project's virtualenv, without anything else of it.
numpy_dir=$("$PY" -c 'import numpy, os; print(os.path.dirname(numpy.__file__))')
mkdir -p "$tmp/deps"
ln -s "$numpy_dir" "$tmp/deps/numpy"
[ -d "$numpy_dir.libs" ] && ln -s "$numpy_dir.libs" "$tmp/deps/numpy.libs"

allowed='^(libc\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libm\.so\.6|ld-linux-x86-64\.so\.2|libkiv\.so\.1)$'
status=0
for f in "$site"/_kiv.*.so "$site"/libkiv.so.1 "$site"/kiv-jit; do
  [ -e "$f" ] || { echo "check_wheel: $(basename "$f") is not in the wheel" >&2; status=1; continue; }
  outside=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev "$allowed" || true)
  if [ -n "$outside" ]; then
    echo "check_wheel: $(basename "$f") needs libraries outside the wheel: $outside" >&2
    status=1
  fi
  if ldd "$f" | grep -q "not found"; then
    echo "check_wheel: $(basename "$f") has unresolved libraries:" >&2; ldd "$f" >&2; status=1
  fi
done
bash tests/cpp/lib/check_exports.sh "$site/libkiv.so.1" src/lib/exports.txt || status=1

cat > "$tmp/child.py" <<'PYEOF'
import kiv
f = kiv.equation("x * sin(y) + exp(x)")
options = kiv._Options()
options.backend = kiv.Backend.COMPILE
f._options = options
f([1.0, 2.0])
assert f.wait_for_kernel(kiv.Want.VALUE), "no kernel"
assert f([1.0, 2.0]) == kiv.equation("x * sin(y) + exp(x)")([1.0, 2.0])
print("kernel", f.uses_kernel or f.wait_for_kernel(kiv.Want.JACOBIAN))
PYEOF
# Nothing preloaded or redirected: the loader searches as on a user's machine.
if ! out=$(cd "$tmp" && env -u LD_PRELOAD -u LD_LIBRARY_PATH PYTHONPATH="$tmp/deps" PYTHONNOUSERSITE=1 \
    LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld" "$tmp/venv/bin/python" -I -c \
    "import sys; sys.path.append('$tmp/deps'); exec(open('child.py').read())" 2>&1); then
  echo "check_wheel: the installed wheel could not compile a kernel:" >&2; echo "$out" >&2; status=1
fi
opened=$(cat "$tmp"/ld.* | grep -E "(calling init|trying file=).*(libLLVM|libfmt|libcrypto)" | sort -u || true)
if [ -n "$opened" ]; then
  echo "check_wheel: the installed module opened system libraries it must carry itself:" >&2
  echo "$opened" >&2
  status=1
fi
jit_runs=$(grep -l "kiv-jit" "$tmp"/ld.* | wc -l)
echo "check_wheel: child: $out; loader traces of $(ls "$tmp"/ld.* | wc -l) processes (kiv-jit in $jit_runs)"
echo "check_wheel: $([ $status = 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
exit $status
