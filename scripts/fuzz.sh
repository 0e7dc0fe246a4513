#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ (or CORVCHK_FUZZ_BUILD_DIR), and
# runs each for SECONDS seconds (default 20), two at a time (CORVCHK_JOBS),
# from its seed corpus in fuzz/corpus/<target>/:
#   scripts/fuzz.sh [SECONDS] [TARGET...]        e.g. scripts/fuzz.sh 3600 dechif
# Fails when a target crashes, leaks, trips a sanitizer or breaks one of the
# properties it checks; the input that did it is kept in
# build-fuzz/fuzz/work/ and the end of the target's output is shown. The
# corpora the runs grow stay there too, so the next run goes on from them.
set -euo pipefail
cd "$(dirname "$0")/.."
script=scripts/fuzz.sh
source scripts/setup.sh

seconds=${1:-20}
[ $# -gt 0 ] && shift
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || fail "usage: $script [SECONDS] [TARGET...]"
build_dir=${CORVCHK_FUZZ_BUILD_DIR:-build-fuzz}
# Build jobs and targets run at once: CORVCHK_JOBS, else the cores, at most 2
# (each target is one process that keeps its core busy).
jobs=${CORVCHK_JOBS:-$((jobs < 2 ? jobs : 2))}

fuzz_packages=("${build_packages[@]}" clang libclang-rt-14-dev)
require_packages "${fuzz_packages[@]}"
configure "$build_dir" -DCORVCHK_FUZZ=ON -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++ \
  -DCORVCHK_BUILD_TESTS=OFF -DCORVCHK_BUILD_BENCH=OFF
build "$build_dir" fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/targets/*_fuzz.cpp; do targets+=("$(basename "$source" _fuzz.cpp)"); done
fi
work=$build_dir/fuzz/work
mkdir -p "$work"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; its output goes to work/<target>.log.
run_target() {
  local name=$1 binary=$build_dir/fuzz/fuzz_$1
  [ -x "$binary" ] || { echo "no fuzz target $name" >"$work/$name.log"; return 1; }
  mkdir -p "$work/$name"
  "$binary" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/$name-" "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1
}

failed=()
passed_count=0
# Waits for the target $1 started by the loop below and reports on it.
report() {
  local name=$1 runs
  if wait "${pid_of[$name]}"; then
    passed_count=$((passed_count + 1))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
    echo "   $name: ok, ${runs:-?} inputs"
  else
    failed+=("$name")
    echo "   $name: FAILED; the end of $work/$name.log:"
    tail -n 40 "$work/$name.log" | sed 's/^/      /'
    for kept in "$work/$name"-*; do [ -e "$kept" ] && echo "      input kept: $kept"; done
  fi
}

step "running ${#targets[@]} fuzz targets for $seconds s each, $jobs at a time"
declare -A pid_of
running=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pid_of[$name]=$!
  running+=("$name")
  if [ ${#running[@]} -ge "$jobs" ]; then
    report "${running[0]}"
    running=("${running[@]:1}")
  fi
done
for name in "${running[@]}"; do report "$name"; done

echo "fuzz: $passed_count passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ] || fail "fuzz targets failed: ${failed[*]}"
pass "${#targets[@]} fuzz targets ran $seconds s each without a crash or a broken property"
