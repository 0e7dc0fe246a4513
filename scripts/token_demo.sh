#!/usr/bin/env bash
# Builds Corvchk, makes a throw-away SoftHSMv2 token, provisions it as the
# device CARD with corvsec-tool and runs the whole self-test against it:
#   scripts/token_demo.sh [long|short]
# The token, its devices file and the files the run writes live under
# <build>/token-demo. Needs softhsm2 (apt-get install softhsm2).
set -euo pipefail
cd "$(dirname "$0")/.."

profile=${1:-long}
build=${CORVCHK_BUILD_DIR:-build}
case "$profile" in long|short) ;; *) echo "usage: $0 [long|short]" >&2; exit 2 ;; esac
command -v softhsm2-util >/dev/null || { echo "token demo: softhsm2-util is missing (apt-get install softhsm2)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target corvchk corvsec corvsec-tool >/dev/null

demo=$PWD/$build/token-demo
rm -rf "$demo"
mkdir -p "$demo/tokens"
export SOFTHSM2_CONF=$demo/softhsm2.conf
export CORVSEC_DEVICES=$demo/devices.conf
export CORVSEC_DRIVES=$demo/drives
export XDG_DATA_HOME=$demo/data

# A random user PIN, SO PIN and administrator code for this token only.
pin=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
so_pin=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
admin=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$demo/tokens" > "$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label corvsec-demo --pin "$pin" --so-pin "$so_pin" >/dev/null
printf '[CARD]\nmodule = softhsm2\ntoken = corvsec-demo\n' > "$CORVSEC_DEVICES"
printf '%s\n%s\n' "$pin" "$admin" |
  "$build/bin/corvsec-tool" init --device CARD --profile "$profile" --escrow-key "$demo/escrow-key.pem" >/dev/null
"$build/bin/corvsec-tool" devices

output=$(env -u LD_LIBRARY_PATH "$build/bin/corvchk" CARD "$pin")
printf '%s\n' "$output" | iconv -f LATIN1 -t UTF-8 2>/dev/null || printf '%s\n' "$output"

# Good when every step printed its OK line and no code line (the version line
# aside) shows anything but 0.
last_line="3DES02: MEMORY/MEMORY OK"
[ "$profile" = short ] && last_line="SEAL01: is  OK"
if ! grep -aqxF "$last_line" <<<"$output" || grep -av GET_VER <<<"$output" | grep -aqE '=[ ]*[1-9][0-9]* $'; then
  echo "token demo: the self-test did not pass every step" >&2
  exit 1
fi
echo "token demo: every step of the $profile-key self-test passed on a SoftHSMv2 token"
