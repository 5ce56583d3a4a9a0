#!/usr/bin/env bash
# `cmake --install` of this build into a scratch prefix gives a usable package: cove.h, libcove.so
# with its SONAME links, the `cove` program, cove.pc and the CMake package. The C example is built
# against the installed tree with pkg-config and with find_package(cove), and both builds run.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
build=${COVE_BUILD_DIR:?}
src=${COVE_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# Layout: header, program, library and its links, pkg-config file, CMake package.
[ -f "$prefix/include/cove.h" ] || fail "no include/cove.h"
[ -x "$prefix/bin/cove" ] || fail "no bin/cove"
lib=$(find "$prefix" -name libcove.so -print -quit)
[ -n "$lib" ] || fail "no libcove.so"
libdir=$(dirname "$lib")
[ "$(readlink "$libdir/libcove.so")" = libcove.so.1 ] || fail "libcove.so does not point at libcove.so.1"
[ "$(readlink "$libdir/libcove.so.1")" = libcove.so.1.5.0 ] || fail "libcove.so.1 does not point at libcove.so.1.5.0"
readelf -d "$libdir/libcove.so.1.5.0" | grep -q 'Library soname: \[libcove.so.1\]' || fail "SONAME is not libcove.so.1"
[ -f "$libdir/pkgconfig/cove.pc" ] || fail "no pkgconfig/cove.pc"
[ -f "$libdir/cmake/cove/coveConfig.cmake" ] || fail "no coveConfig.cmake"
[ -f "$libdir/cmake/cove/coveConfigVersion.cmake" ] || fail "no coveConfigVersion.cmake"
# The whole text first: grep -q stops reading at its match, and under pipefail the
# program's SIGPIPE on a longer help text would count as a failure.
help=$("$prefix/bin/cove" --help) || fail "installed cove does not run"
grep -q -- "--self-check" <<<"$help" || fail "installed cove does not run"

# Build the example the way this build compiles C (same compiler; sanitizer builds need the runtime).
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$cc" ] || cc=cc
cflags=""
[ -n "${COVE_SANITIZE:-}" ] && cflags="-fsanitize=$COVE_SANITIZE"

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion cove)" = 1.5.0 ] || fail "pkg-config version is not 1.5.0"
# shellcheck disable=SC2046,SC2086
"$cc" $cflags $(pkg-config --cflags cove) "$src/examples/host_example.c" -o "$work/example_pc" \
  $(pkg-config --libs cove) -Wl,-rpath,"$(pkg-config --variable=libdir cove)" || fail "pkg-config build failed"

# find_package(cove)
mkdir -p "$work/proj"
cat >"$work/proj/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(cove_consumer C)
find_package(cove 1.4 REQUIRED)
add_executable(example_cmake "$src/examples/host_example.c")
target_link_libraries(example_cmake PRIVATE cove::cove)
CM
cmake -S "$work/proj" -B "$work/proj/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$cflags" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(cove) failed"; }
cmake --build "$work/proj/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "find_package build failed"; }

# The version file refuses another major version.
mkdir -p "$work/proj2"
sed 's/find_package(cove 1.4 REQUIRED)/find_package(cove 2 REQUIRED)/' "$work/proj/CMakeLists.txt" >"$work/proj2/CMakeLists.txt"
if cmake -S "$work/proj2" -B "$work/proj2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(cove 2) accepted version 1.5.0"
fi

for exe in "$work/example_pc" "$work/proj/build/example_cmake"; do
  loaded=$(ldd "$exe" | awk '$1 == "libcove.so.1" {print $3}')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libcove.so.1")" ] ||
    { ldd "$exe"; fail "$exe does not load the installed library"; }
  out=$("$exe" "$(free_port)") || fail "$exe exited with status $?: $out"
  case "$out" in "{"*"}") ;; *) fail "$exe printed no statistics JSON: $out" ;; esac
done
echo "install test: package installed; example built with pkg-config and find_package(cove) and ran"
