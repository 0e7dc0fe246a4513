#!/usr/bin/env bash
# Builds the console for 32-bit Windows with mingw-w64, tests it under wine
# against the scripted library, and packs the zip for Windows users:
#   scripts/windows.sh [CMAKE_OPTION...]
# Installs what it needs (apt-get, as root): the toolchain, wine with its
# 32-bit part, and the sources of OpenSSL and GoogleTest, which it builds
# for mingw once per version in <build>/mingw-deps. The build folder is
# build-windows/, or CORVCHK_BUILD_DIR; it holds bin/corvchk.exe, the
# scripted corvsec.dll in tests/scripted/, the wine prefix in wine/ and the
# zip corvchk-<version>-win32.zip. Ends with one PASS or FAIL line.
set -euo pipefail
cd "$(dirname "$0")/.."
script=scripts/windows.sh
source scripts/setup.sh

build_dir=${CORVCHK_BUILD_DIR:-build-windows}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
deps=$build_dir/mingw-deps
triplet=i686-w64-mingw32
toolchain=$PWD/cmake/mingw-i686.cmake

require_foreign_architecture i386
require_packages cmake make perl dpkg-dev zip g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
  binutils-mingw-w64-i686 mingw-w64-i686-dev googletest wine wine32:i386
require_source_lists openssl

# OpenSSL's libcrypto for mingw, from Debian's source package: the newest
# version the archive serves (the newest listed may not be served yet).
# Built once per version, as a static library.
build_openssl() {
  local version prefix work
  for version in $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -Vru); do
    prefix=$deps/openssl-$version
    [ -f "$prefix/.built" ] && { openssl_prefix=$prefix; return 0; }
    work=$deps/openssl-$version.source
    rm -rf "$work" && mkdir -p "$work"
    (cd "$work" && apt-get source -qq --download-only "openssl=$version" >download.log 2>&1) || {
      rm -rf "$work"
      continue
    }
    step "building OpenSSL $version for $triplet (once)"
    local started=$SECONDS log=$deps/openssl-$version.log
    (
      cd "$work"
      dpkg-source -x --no-check ./*.dsc source
      cd source
      # Debian's assembly for ELF (position-independent calls) does not
      # assemble for Windows: back to the upstream assembly.
      if patch -R -p1 --dry-run -s <debian/patches/pic.patch >/dev/null 2>&1; then
        patch -R -p1 -s <debian/patches/pic.patch
      fi
      ./Configure mingw --cross-compile-prefix=$triplet- no-shared no-tests \
        --prefix="$prefix" --libdir=lib
      make -j"$jobs" build_libs
      make install_dev
    ) >"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "OpenSSL $version did not build (the whole output is in $log)"; }
    rm -rf "$work"
    touch "$prefix/.built"
    echo "   built in $((SECONDS - started)) s"
    openssl_prefix=$prefix
    return 0
  done
  fail "the archive serves no source of openssl"
}

# GoogleTest for mingw, from the googletest package's sources; once per version.
build_googletest() {
  local version started log
  version=$(dpkg-query -W -f='${Version}' googletest)
  googletest_prefix=$deps/googletest-$version
  [ -f "$googletest_prefix/.built" ] && return 0
  step "building GoogleTest $version for $triplet (once)"
  started=$SECONDS
  log=$deps/googletest-$version.log
  rm -rf "$deps/googletest-$version.build"
  {
    cmake -S /usr/src/googletest -B "$deps/googletest-$version.build" --toolchain "$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$googletest_prefix" &&
      cmake --build "$deps/googletest-$version.build" -j"$jobs" &&
      cmake --install "$deps/googletest-$version.build"
  } >"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "GoogleTest did not build (the whole output is in $log)"; }
  rm -rf "$deps/googletest-$version.build"
  touch "$googletest_prefix/.built"
  echo "   built in $((SECONDS - started)) s"
}

mkdir -p "$deps"
build_openssl
build_googletest

# wine: its own prefix in the build folder, made before anything runs in it
# (the first start takes seconds and talks on standard error), and one
# server kept running for the whole build and test (each program then starts
# in a tenth of a second), stopped at the end.
export WINEPREFIX=$build_dir/wine WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "making the wine prefix $WINEPREFIX"
  wineboot -i >"$build_dir/wineboot.log" 2>&1 || fail "wineboot failed (see $build_dir/wineboot.log)"
fi
wineserver -f -p >/dev/null 2>&1 &
wineserver_pid=$!
stop_wineserver() { kill "$wineserver_pid" 2>/dev/null; wait "$wineserver_pid" 2>/dev/null || true; }
exit_hooks+=(stop_wineserver)
# The server's first program starts wine's own services, which live as long
# as the server: started here, away from the output pipes of the build and
# the tests, which would otherwise stay open until the server ends.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || fail "wine does not run"

fresh_options=(--toolchain "$toolchain" -DCORVCHK_BUILD_BENCH=OFF)
configure "$build_dir" -DCORVCHK_BUILD_TESTS=ON "-DCORVCHK_MINGW_PREFIX=$openssl_prefix;$googletest_prefix" "$@"
build "$build_dir"

step "running the tests under wine ($jobs at a time)"
tests_started=$SECONDS
log=$build_dir/test.log
set +e
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" 2>&1 | tee "$log" | grep -vE '^ +Start |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
status=${PIPESTATUS[0]}
set -e
summary=$(grep -E "tests passed, " "$log" | tail -n 1)
[ "$status" -eq 0 ] || fail "${summary:-ctest failed} (the whole output is in $log)"
total=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' <<<"$summary")
[ -n "$total" ] && [ "$total" -gt 0 ] || fail "ctest ran no test"
tests_took=$((SECONDS - tests_started))

# The zip: the console, the scripted library to try it with, the README
# for Windows users and the licence, with Windows line ends.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
name=corvchk-$version-win32
stage=$build_dir/$name
rm -rf "$stage" "$build_dir/$name.zip"
mkdir -p "$stage"
for binary in "$build_dir/bin/corvchk.exe" "$build_dir/tests/scripted/corvsec.dll"; do
  $triplet-strip --strip-debug -o "$stage/$(basename "$binary")" "$binary"
done
sed 's/$/\r/' "$build_dir/generated/README-windows.txt" >"$stage/README.txt"
sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
(cd "$build_dir" && zip -q -X -r "$name.zip" "$name")
pass "$total tests passed under wine in $tests_took s; $build_dir/bin/corvchk.exe and $build_dir/$name.zip"
