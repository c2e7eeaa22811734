#!/usr/bin/env bash
# libkiv.so.1 as an installed C++ package: installs the build tree into a
# temporary prefix, checks that kiv-jit sits beside the library and loads the
# installed one, compiles every installed kiv/lib header with nothing but the
# prefix, then builds examples/cpp with find_package(kiv) and runs it.
#   check_package.sh BUILD_DIR EXAMPLE_DIR CXX
set -euo pipefail
build=$1 example=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "check_package: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
library=$(find "$prefix" -name libkiv.so.1)
[ -n "$library" ] || fail "no libkiv.so.1 installed"
[ -x "$(dirname "$library")/kiv-jit" ] || fail "kiv-jit is not installed beside $library"
grep -qF "libkiv.so.1 => $library" <<<"$(ldd "$(dirname "$library")/kiv-jit")" || fail "the installed kiv-jit does not load $library"

for header in "$prefix"/include/kiv/lib/*.hpp; do
  echo "#include \"kiv/lib/$(basename "$header")\""
done >"$work/headers.cpp"
"$cxx" -std=c++23 -fsyntax-only -I "$prefix/include" "$work/headers.cpp" || fail "the installed headers do not compile on their own"

cmake -S "$example" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example" >/dev/null
out=$("$work/example/parse_formula" 'x*y + sin(z)')
grep -qx '  %4 = sin %3' <<<"$out" || fail "unexpected output: $out"
if err=$("$work/example/parse_formula" 'hypot(x, 2' 2>&1); then fail "a refused formula exited with 0"; fi
grep -qF 'not an expression this grammar accepts' <<<"$err" || fail "unexpected refusal: $err"
echo "check_package: installed, built and ran examples/cpp against $prefix"
