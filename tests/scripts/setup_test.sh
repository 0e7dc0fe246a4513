#!/usr/bin/env bash
# scripts/test.sh and scripts/demo.sh on a machine that misses their Debian
# packages, shown without uninstalling anything: a dpkg-query on PATH that
# reports every package missing until a fake apt-get "installs" it, and an id
# that says root or not. The cases: not root (the apt-get line is printed and
# the script stops), root with a failing apt-get, test.sh over a broken build
# folder with cmake and ctest doubles, and the demo for real over a broken
# build folder, ending with its pass line and a console run by hand.
#   setup_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvsec-setup.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source "$(dirname "$0")/../checks.sh"
contains() { grep -qF -- "$2" <<<"$1"; }
last_line_is() { [[ "$(tail -n 1 <<<"$1")" =~ $2 ]]; }

fakes=$scratch/fakes
mkdir -p "$fakes/packages" "$fakes/doubles"
cat >"$fakes/dpkg-query" <<'FAKE'
#!/bin/sh
# The last argument is the package; it is installed once apt-get "installed" it.
for package; do :; done
if [ -e "$FAKE_STATE/$package" ]; then echo "install ok installed"; else echo "unknown ok not-installed"; exit 1; fi
FAKE
cat >"$fakes/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
cat >"$fakes/apt-get" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_STATE/apt-get.log"
[ "$1" = install ] || exit 0
[ "$FAKE_APT_STATUS" = 0 ] || exit "$FAKE_APT_STATUS"
for package; do case $package in -*|install) ;; *) : >"$FAKE_STATE/$package" ;; esac; done
FAKE
# cmake and ctest doubles for test.sh: a configure writes a cache and a
# makefile, a build prints progress, ctest prints $FAKE_CTEST_SUMMARY.
cat >"$fakes/doubles/cmake" <<'FAKE'
#!/bin/bash
echo "cmake $*" >>"$FAKE_STATE/cmake.log"
if [ "$1" = -S ]; then
  build=$4
  mkdir -p "$build"
  { echo "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD"
    for option; do case $option in -D*=*) o=${option#-D}; echo "${o%%=*}:BOOL=${o#*=}" ;; esac; done; } >"$build/CMakeCache.txt"
  : >"$build/Makefile"
  exit 0
fi
printf '[ 50%%] Building one\n[100%%] Built target one\n'
FAKE
cat >"$fakes/doubles/ctest" <<'FAKE'
#!/bin/sh
printf '%s\n' "$FAKE_CTEST_SUMMARY"
exit "$FAKE_CTEST_STATUS"
FAKE
chmod +x "$fakes"/* "$fakes"/doubles/* 2>/dev/null

demo_packages="cmake make g++ pkg-config libssl-dev libp11-kit-dev"
test_packages="$demo_packages openssl libgtest-dev libgmock-dev libbenchmark-dev p11-kit softhsm2 opensc groff-base dpkg-dev file debhelper lintian jq libxml2-utils gdb"

# run SCRIPT UID APT_STATUS [PATH_FRONT]: runs the script in a state where no
# package is installed; `out` gets its output, `status` its exit status.
run() {
  local script=$1 uid=$2 apt_status=$3 front=${4:-}
  rm -rf "$fakes/state" && mkdir -p "$fakes/state"
  out=$(cd "$source_dir" && FAKE_STATE=$fakes/state FAKE_UID=$uid FAKE_APT_STATUS=$apt_status \
        PATH="${front:+$front:}$fakes:$PATH" CORVCHK_BUILD_DIR=$scratch/build "$source_dir/$script" 2>&1)
  status=$?
}

for script in scripts/demo.sh scripts/test.sh; do
  packages=$demo_packages
  [ "$script" = scripts/test.sh ] && packages=$test_packages
  rm -rf "$scratch/build"
  run "$script" 1000 0
  check "$script, not root: fails" test "$status" -ne 0
  check "$script, not root: prints the apt-get line" contains "$out" "  sudo apt-get install -y --no-install-recommends $packages"
  check "$script, not root: ends with its fail line" last_line_is "$out" "^$script: FAIL: missing Debian packages"
  check "$script, not root: runs no apt-get" test ! -e "$fakes/state/apt-get.log"
  check "$script, not root: builds nothing" test ! -e "$scratch/build"

  run "$script" 0 100
  check "$script, root, apt-get failing: fails" test "$status" -ne 0
  check "$script, root: installs exactly the missing packages" \
    grep -qxF "install -y -qq --no-install-recommends $packages" "$fakes/state/apt-get.log"
  check "$script, root: updates the package lists first" test "$(head -n 1 "$fakes/state/apt-get.log")" = "update -qq"
  check "$script, root, apt-get failing: ends with its fail line" last_line_is "$out" "^$script: FAIL: apt-get install failed"
done

# test.sh over a build folder that a failed configure left behind: a cache
# from elsewhere, no makefile. It configures with the tests, builds, tests.
broken_build() {
  rm -rf "$scratch/build" && mkdir -p "$scratch/build"
  echo "CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere" >"$scratch/build/CMakeCache.txt"
}
broken_build
FAKE_CTEST_SUMMARY="100% tests passed, 0 tests failed out of 7" FAKE_CTEST_STATUS=0 \
  run scripts/test.sh 0 0 "$fakes/doubles"
check "test.sh: passes once set up" test "$status" -eq 0
check "test.sh: configures the broken folder with the tests" \
  grep -qE "^cmake -S \. -B $scratch/build .*-DCORVCHK_BUILD_TESTS=ON" "$fakes/state/cmake.log"
check "test.sh: builds after configuring" grep -qxF "cmake --build $scratch/build -j${CORVCHK_JOBS:-$(nproc)}" "$fakes/state/cmake.log"
check "test.sh: shows the build's progress" contains "$out" " 100%"
check "test.sh: ends with its pass line" last_line_is "$out" "^scripts/test.sh: PASS: all 7 tests passed"
for summary in "90% tests passed, 1 tests failed out of 10" "100% tests passed, 0 tests failed out of 0"; do
  broken_build
  ctest_status=8
  [[ $summary == 100%* ]] && ctest_status=0
  FAKE_CTEST_SUMMARY=$summary FAKE_CTEST_STATUS=$ctest_status run scripts/test.sh 0 0 "$fakes/doubles"
  check "test.sh with '$summary': fails" test "$status" -ne 0
  check "test.sh with '$summary': ends with its fail line" last_line_is "$out" "^scripts/test.sh: FAIL: "
done

# The demo for real, with real cmake, over a broken build folder.
broken_build
run scripts/demo.sh 0 0
check "demo.sh: passes once set up" test "$status" -eq 0
check "demo.sh: ends with its pass line" last_line_is "$out" "^scripts/demo.sh: PASS: every step of the long-key self-test passed"
check "demo.sh: configures without tests or benchmarks" \
  grep -qxE "CORVCHK_BUILD_TESTS:BOOL=OFF" "$scratch/build/CMakeCache.txt"
check "demo.sh: tells its store" contains "$out" "demo store:  $scratch/build/demo/store"
by_hand=$(sed -n 's/^  \(CORVSEC_STORE=.* | iconv -f latin1\)$/\1/p' <<<"$out")
check "demo.sh: tells the command to run by hand" test -n "$by_hand"
check "the command by hand runs the whole self-test" contains "$(bash -c "$by_hand" 2>&1)" "End of Corvane V2.1 Tests"
check "the command by hand passes every step" contains "$(bash -c "$by_hand" 2>&1)" "3DES02: MEMORY/MEMORY OK"
[ "$failures" -eq 0 ] || printf '%s\n' "--- the demo's output:" "$out"

finish_checks
