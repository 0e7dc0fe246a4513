#!/usr/bin/env bash
# Builds Corvchk and the corvsec library, creates a fresh demo key store with a
# random access code, and runs the whole self-test against it:
#   scripts/demo.sh [long|short]
# The demo store and the files the run writes live under <build>/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

profile=${1:-long}
build=${CORVCHK_BUILD_DIR:-build}
case "$profile" in long|short) ;; *) echo "usage: $0 [long|short]" >&2; exit 2 ;; esac

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target corvchk corvsec corvsec-tool >/dev/null

demo=$PWD/$build/demo
rm -rf "$demo"
mkdir -p "$demo"
export CORVSEC_STORE=$demo/store
export CORVSEC_DRIVES=$demo/drives

# A fresh random access code and administrator code for this demo store only.
code=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
admin=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n%s\n' "$code" "$admin" |
  "$build/bin/corvsec-tool" init --store "$CORVSEC_STORE" --profile "$profile" \
    --escrow-key "$demo/escrow-key.pem" >/dev/null

output=$(env -u LD_LIBRARY_PATH "$build/bin/corvchk" DISK "$code")
printf '%s\n' "$output" | iconv -f LATIN1 -t UTF-8 2>/dev/null || printf '%s\n' "$output"

# The run is good when every step printed its OK line: the last step line of
# the profile is present and no code line (the version line aside) shows
# anything but 0.
last_line="3DES02: MEMORY/MEMORY OK"
[ "$profile" = short ] && last_line="SEAL01: is  OK"
if ! grep -aqxF "$last_line" <<<"$output" || grep -av GET_VER <<<"$output" | grep -aqE '=[ ]*[1-9][0-9]* $'; then
  echo "demo: the self-test did not pass every step" >&2
  exit 1
fi
