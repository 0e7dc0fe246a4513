#!/usr/bin/env bash
# Installs what the build and SoftHSMv2 need (apt-get, as root), configures a
# build folder when it is missing or broken, builds the library, the console
# and the tool, makes a throw-away SoftHSMv2 token, provisions it as the
# device CARD with corvsec-tool and runs the whole self-test against it:
#   scripts/token_demo.sh [long|short]
# The build folder is build/, or CORVCHK_BUILD_DIR. The token, its devices
# file and the files the run writes live under <build>/token-demo; the
# closing lines tell the token's PIN and how to run the console by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
script=scripts/token_demo.sh

profile=${1:-long}
case "$profile" in long|short) ;; *) echo "usage: $0 [long|short]" >&2; exit 2 ;; esac
source scripts/setup.sh
source scripts/self_test_check.sh

build_dir=${CORVCHK_BUILD_DIR:-build}
require_packages "${build_packages[@]}" softhsm2 p11-kit
fresh_options=(-DCORVCHK_BUILD_TESTS=OFF -DCORVCHK_BUILD_BENCH=OFF)
configure "$build_dir"
build "$build_dir" corvchk corvsec corvsec-tool

demo=$(cd "$build_dir" && pwd)/token-demo
bin=$(cd "$build_dir" && pwd)/bin
step "making a throw-away SoftHSMv2 token in $demo"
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
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$demo/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label corvsec-demo --pin "$pin" --so-pin "$so_pin" >/dev/null ||
  fail "softhsm2-util could not make the token"
printf '[CARD]\nmodule = softhsm2\ntoken = corvsec-demo\n' >"$CORVSEC_DEVICES"

step "provisioning it: corvsec-tool init --device CARD --profile $profile"
printf '%s\n%s\n' "$pin" "$admin" |
  "$bin/corvsec-tool" init --device CARD --profile "$profile" --escrow-key "$demo/escrow-key.pem" >/dev/null ||
  fail "corvsec-tool could not provision the token"
"$bin/corvsec-tool" devices

step "running the self-test: corvchk CARD <PIN>"
output=$(env -u LD_LIBRARY_PATH "$bin/corvchk" CARD "$pin")
printf '%s\n' "$output" | iconv -f LATIN1 -t UTF-8 2>/dev/null || printf '%s\n' "$output"

self_test_passed "$output" "$profile" || fail "the self-test did not pass every step"

echo
echo "token:    SoftHSMv2, label corvsec-demo, in $demo/tokens"
echo "user PIN: $pin"
echo "run the console against it by hand:"
echo "  SOFTHSM2_CONF=$SOFTHSM2_CONF CORVSEC_DEVICES=$CORVSEC_DEVICES CORVSEC_DRIVES=$CORVSEC_DRIVES $bin/corvchk CARD $pin | iconv -f latin1"
pass "every step of the $profile-key self-test passed on a SoftHSMv2 token"
