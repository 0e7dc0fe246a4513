#!/usr/bin/env bash
# Installs what the build and the tests need (apt-get, as root), configures
# the build folder when it is missing or broken, builds everything and runs
# every test:
#   scripts/test.sh [CMAKE_OPTION...]
# The build folder is build/, or CORVCHK_BUILD_DIR; options such as
# -DCORVCHK_SANITIZE=ON are passed to cmake. Ends with one PASS or FAIL line.
set -euo pipefail
cd "$(dirname "$0")/.."
script=scripts/test.sh
source scripts/setup.sh

build_dir=${CORVCHK_BUILD_DIR:-build}
require_packages "${test_packages[@]}"
fresh_options=()
configure "$build_dir" -DCORVCHK_BUILD_TESTS=ON "$@"
build "$build_dir"

step "running the tests ($jobs at a time)"
tests_started=$SECONDS
log=$build_dir/test.log
set +e
# The whole output goes to the log; shown are the progress every tenth, each
# test that does not pass, with its output, and the summary.
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" 2>&1 | tee "$log" |
  awk '/^ *Start +[0-9]+: / { next }
       /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
         line = $0; sub(/^ +/, "", line); split(line, count, "[/ ]+")
         p = int(100 * count[1] / count[2])
         if (p >= shown + 10) { printf "   %3d%% of %d tests\n", p, count[2]; shown = p; fflush() }
         if (line ~ / Passed +[0-9.]+ sec$/) next
       }
       { print; fflush() }'
status=${PIPESTATUS[0]}
set -e
summary=$(grep -E "tests passed, " "$log" | tail -n 1)
[ "$status" -eq 0 ] || fail "${summary:-ctest failed} (the whole output is in $log)"
total=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' <<<"$summary")
[ -n "$total" ] && [ "$total" -gt 0 ] || fail "ctest ran no test"
pass "all $total tests passed, in $((SECONDS - tests_started)) s of testing"
