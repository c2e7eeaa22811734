#!/usr/bin/env bash
# Builds the wheel PyPI takes and checks it:
#   - pip builds it (reusing setup.sh's build tree, so only packaging runs when
#     nothing changed) and `auditwheel repair` tags it manylinux_2_28, which
#     `auditwheel show` confirms; the tagged wheel is left in dist/;
#   - no binary references a versioned symbol past that policy (glibc 2.28,
#     GLIBCXX 3.4.25, CXXABI 1.3.11, GCC 7.0.0): each one is listed;
#   - the layout: _kiv at the top of site-packages, libkiv.so.1 and kiv-jit in
#     the package's directory, the stubs as _kiv-stubs;
#   - kiv's LICENSE and the licence text of every component linked in;
#   - installed into a fresh virtualenv, the binaries need nothing outside the
#     wheel but glibc's libraries, libgcc_s and the loader, libkiv.so.1 exports
#     only its API, and a child that imports kiv, compiles a kernel and hands
#     strings, vectors, files and failures across the module's boundary with
#     the library never opens Debian's LLVM, {fmt} or libcrypto (LD_DEBUG=libs
#     shows every library the loader opens, in the child and in kiv-jit, which
#     inherits it; NumPy opens the system's libstdc++, which thereby meets
#     kiv's own copies in one process).
# Every check runs even after one has failed, so a failure shows all there is.
#   scripts/check_wheel.sh [PYTHON]     (default .venv/bin/python)
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${1:-.venv/bin/python}
BIN=$(cd "$(dirname "$PY")" && pwd)
PY=$BIN/$(basename "$PY")  # absolute, the virtualenv's own link
POLICY=manylinux_2_28_x86_64
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
start=$SECONDS
status=0
fail() { echo "check_wheel: $*" >&2; status=1; }

"$PY" -m pip wheel -q . --no-build-isolation --no-deps -w "$tmp/wheel" -C build-dir=build/{wheel_tag} \
  -C cmake.build-type=Release
built=$(ls "$tmp"/wheel/kiv-*.whl)
echo "check_wheel: built $(basename "$built"), $(du -k "$built" | cut -f1) KB"

# ---- the tag -------------------------------------------------------------------------
wheel=$built
if "$BIN/auditwheel" repair --plat "$POLICY" --only-plat -w "$tmp/repaired" "$built" >"$tmp/repair.log" 2>&1; then
  wheel=$(ls "$tmp"/repaired/kiv-*.whl)
  mkdir -p dist
  cp "$wheel" dist/
  echo "check_wheel: repaired: dist/$(basename "$wheel")"
else
  fail "auditwheel repair refused the $POLICY tag:"; sed 's/^/  /' "$tmp/repair.log" >&2
fi
"$BIN/auditwheel" show "$wheel" >"$tmp/show.log" 2>&1 || true
tag=$(tr '\n' ' ' <"$tmp/show.log" | sed -n 's/.*platform tag: *"\([^"]*\)".*/\1/p')
echo "check_wheel: auditwheel show: $(basename "$wheel") is consistent with $tag"
case "$tag" in
  manylinux_2_2[0-8]_x86_64 | manylinux_2_1[0-9]_x86_64 | manylinux2014_x86_64) ;;
  *) fail "the wheel is not consistent with $POLICY (auditwheel show says $tag)" ;;
esac

mkdir "$tmp/unpacked"
(cd "$tmp/unpacked" && "$PY" -m zipfile -e "$wheel" .)
un=$tmp/unpacked

# ---- versioned symbols past the policy ---------------------------------------------
too_new() {  # reads "VERSION SYMBOL" lines, prints those past the policy
  awk '{ split($1, v, "_"); n = split(v[2], d, ".");
         num = d[1] * 1000000 + d[2] * 1000 + (n > 2 ? d[3] : 0);
         lim = ($1 ~ /^GLIBC_/) ? 2028000 : ($1 ~ /^GLIBCXX_/) ? 3004025 : ($1 ~ /^CXXABI_/) ? 1003011 : 7000000;
         if (num > lim) print }'
}
for f in "$un"/_kiv.*.so "$un"/kiv/libkiv.so.1 "$un"/kiv/kiv-jit; do
  [ -e "$f" ] || continue
  late=$(objdump -T "$f" | sed -n 's/.*[ (]\(\(GLIBC\|GLIBCXX\|CXXABI\|GCC\)_[0-9.]*\)[) ]\+\([^ ]*\)$/\1 \3/p' | sort -u | too_new)
  if [ -n "$late" ]; then
    fail "${f#"$un"/} references symbols past $POLICY:"; echo "$late" | sed 's/^/  /' >&2
  else
    echo "check_wheel: ${f#"$un"/}: no symbol past $POLICY"
  fi
done

# ---- layout and licences -------------------------------------------------------------
for f in "_kiv.cpython-*.so" kiv/libkiv.so.1 kiv/kiv-jit kiv/__init__.py _kiv-stubs/__init__.pyi; do
  compgen -G "$un/$f" >/dev/null || fail "the wheel lacks $f"
done
for f in libkiv.so.1 kiv-jit; do [ -e "$un/$f" ] && fail "$f is at the top of site-packages"; done
meta=$(ls -d "$un"/kiv-*.dist-info)
grep -qx "License-Expression: BSD-3-Clause" "$meta/METADATA" || fail "METADATA names no licence BSD-3-Clause"
grep -qx "License-File: LICENSE" "$meta/METADATA" || fail "METADATA names no licence file"
grep -q "BSD 3-Clause" "$meta/licenses/LICENSE" 2>/dev/null || fail "the wheel lacks kiv's LICENSE"
# The components linked in, with the licence the first lines of each text name.
while read -r name licence; do
  text=$meta/licenses/third_party/$name.txt
  if [ ! -s "$text" ]; then
    fail "the wheel lacks the licence text of $name"
  elif ! sed -n 2p "$text" | grep -qF "Licence: $licence" || [ "$(wc -l <"$text")" -lt 10 ]; then
    fail "the licence text of $name does not name $licence or is cut short"
  fi
done <<'EOF'
llvm Apache-2.0 WITH LLVM-exception
openssl Apache-2.0
zlib Zlib
zstd BSD-3-Clause
fmt MIT
boost BSL-1.0
pybind11 BSD-3-Clause
libstdcxx GPL-3.0-or-later WITH GCC-exception-3.1
EOF
echo "check_wheel: licences: $(ls "$meta/licenses/third_party" 2>/dev/null | sed 's/\.txt$//' | tr '\n' ' ')"

# ---- installed: what the binaries need and open ------------------------------------
"$PY" -m venv --without-pip "$tmp/venv"
site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
"$PY" -m pip install -q --no-deps --no-index --target "$site" "$wheel"
# NumPy alone, from the project's virtualenv, without anything else of it.
numpy_dir=$("$PY" -c 'import numpy, os; print(os.path.dirname(numpy.__file__))')
mkdir -p "$tmp/deps"
ln -s "$numpy_dir" "$tmp/deps/numpy"
[ -d "$numpy_dir.libs" ] && ln -s "$numpy_dir.libs" "$tmp/deps/numpy.libs"

allowed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|libgcc_s\.so\.1|ld-linux-x86-64\.so\.2|libkiv\.so\.1)$'
for f in "$site"/_kiv.*.so "$site"/kiv/libkiv.so.1 "$site"/kiv/kiv-jit; do
  [ -e "$f" ] || continue
  outside=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev "$allowed" || true)
  [ -z "$outside" ] || fail "$(basename "$f") needs libraries outside the wheel: $outside"
  if ldd "$f" | grep -q "not found"; then
    fail "$(basename "$f") has unresolved libraries:"; ldd "$f" >&2
  fi
done
bash tests/cpp/lib/check_exports.sh "$site/kiv/libkiv.so.1" src/lib/exports.txt || status=1

cat > "$tmp/child.py" <<'PYEOF'
import os, pickle
import kiv
f = kiv.equation("x * sin(y) + exp(x)")
options = kiv._Options()
options.backend = kiv.Backend.COMPILE
f._options = options
f([1.0, 2.0])
assert f.wait_for_kernel(kiv.Want.VALUE), "no kernel"
assert f([1.0, 2.0]) == kiv.equation("x * sin(y) + exp(x)")([1.0, 2.0])
# Each kind of object the module and the library hand each other, each way:
# the grammar's entries and its located failure, Graphviz text, a colouring,
# file bytes and paths, and a failure of the file container.
assert "digraph" in f.to_dot() and f.hessian_colors == 2
assert pickle.loads(pickle.dumps(f))([1.0, 2.0]) == f([1.0, 2.0])
f.save("model.kiv")
assert kiv.load("model.kiv")([1.0, 2.0]) == f([1.0, 2.0])
for bad, code in (("x * * y", kiv.errc.bad_syntax), (os.path.join("no", "such.kiv"), kiv.errc.archive_io)):
    try:
        kiv.equation(bad) if code == kiv.errc.bad_syntax else kiv.load(bad)
        raise AssertionError("not refused")
    except kiv.Error as e:
        assert e.code == code, e
print("kernel", f.uses_kernel or f.wait_for_kernel(kiv.Want.JACOBIAN))
PYEOF
# Nothing preloaded or redirected: the loader searches as on a user's machine.
if ! out=$(cd "$tmp" && env -u LD_PRELOAD -u LD_LIBRARY_PATH PYTHONPATH="$tmp/deps" PYTHONNOUSERSITE=1 \
    LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld" "$tmp/venv/bin/python" -I -c \
    "import sys; sys.path.append('$tmp/deps'); exec(open('child.py').read())" 2>&1); then
  fail "the installed wheel could not compile a kernel:"; echo "$out" >&2
fi
opened=$(cat "$tmp"/ld.* | grep -E "(calling init|trying file=).*(libLLVM|libfmt|libcrypto)" | sort -u || true)
[ -z "$opened" ] || { fail "the installed module opened system libraries it must carry itself:"; echo "$opened" >&2; }
jit_runs=$(grep -l "kiv-jit" "$tmp"/ld.* | wc -l)
echo "check_wheel: child: $out; loader traces of $(ls "$tmp"/ld.* | wc -l) processes (kiv-jit in $jit_runs)"
echo "check_wheel: $([ $status = 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
exit $status
