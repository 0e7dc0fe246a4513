#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs each for SECONDS
# seconds (default 20), two at a time, from its seed corpus in
# fuzz/corpus/<target>/. Fails when a target crashes, leaks, trips a
# sanitizer or breaks one of the properties it checks; the input that did it
# is kept in build-fuzz/fuzz/work/ and the end of the target's output shown.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 3600 dechif
#
# CORVCHK_FUZZ_BUILD_DIR names another build folder; CORVCHK_JOBS the number
# of build jobs and of targets run at once (default: the number of cores, at
# most 2).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
[ $# -gt 0 ] && shift
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
build=${CORVCHK_FUZZ_BUILD_DIR:-build-fuzz}
cores=$(nproc)
jobs=${CORVCHK_JOBS:-$(( cores < 2 ? cores : 2 ))}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
done

echo "== fuzz: build in $build"
cmake -S . -B "$build" -DCORVCHK_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVCHK_BUILD_TESTS=OFF -DCORVCHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers -j"$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/targets/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

work="$build/fuzz/work"
mkdir -p "$work"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; its output goes to work/<target>.log.
run_target() {
  local name=$1 binary="$build/fuzz/fuzz_$1"
  [ -x "$binary" ] || { echo "fuzz: no target $name" > "$work/$name.log"; return 1; }
  mkdir -p "$work/$name"
  "$binary" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/$name-" "$work/$name" "fuzz/corpus/$name" > "$work/$name.log" 2>&1
}

echo "== fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
declare -A pid_of
failed=()
passed=0
finish() {
  local name=$1
  if wait "${pid_of[$name]}"; then
    passed=$((passed + 1))
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $name ok ($runs runs)"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED; the end of $work/$name.log:"
    tail -n 40 "$work/$name.log" | sed 's/^/    /'
    ls "$work/$name-"* 2>/dev/null | sed 's/^/    input kept: /' || true
  fi
}
running=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pid_of[$name]=$!
  running+=("$name")
  if [ ${#running[@]} -ge "$jobs" ]; then
    finish "${running[0]}"
    running=("${running[@]:1}")
  fi
done
for name in "${running[@]}"; do finish "$name"; done

echo "fuzz: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
