#!/usr/bin/env bash
# Builds the ratio benchmark and runs it: every C call measured against raw
# OpenSSL doing the same per-call work, in one process and interleaved, large
# files with their peak resident size, whole console runs against the key
# derivation alone, the device operations on several threads against as many
# threads of raw work, and file outputs into a crowded folder. Prints one
# table with each ratio, its goal, and met or MISSED (README, "Benchmarks",
# says how to read it):
#   scripts/bench.sh [--quick] [--only GROUP,...] [--tsv FILE]
# --quick leaves out the 1 GiB file and takes fewer rounds; --only runs some
# of the groups hash, cipher, rsa, large-file, whole-run, threads (device
# operations on 1 to 8 threads), token-threads (the same on a SoftHSMv2
# token, when softhsm2-util is installed), folder; --tsv also writes
# the table as tab-separated lines. The build folder is build-bench/, or
# CORVCHK_BENCH_BUILD_DIR. Exits with the number of goals missed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${CORVCHK_BENCH_BUILD_DIR:-build-bench}
jobs=${CORVCHK_JOBS:-2}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVCHK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$jobs" --target bench_ratios corvchk >/dev/null

# The ratios are only as good as the machine is quiet: say how busy it is.
read -r load _ < /proc/loadavg
echo "load average $load on $(nproc) processors; the goals hold for a quiet run"
set +e
"$build/bench/bench_ratios" "$@"
status=$?
set -e
exit "$status"
