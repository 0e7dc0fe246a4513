#!/usr/bin/env bash
# Installs what the build and SoftHSMv2 need (apt-get, as root), configures a
# build folder when it is missing or broken, builds the library, the console
# and the tool, makes a throw-away SoftHSMv2 token, provisions it as the
# device CARD with corvsec-tool and runs the whole self-test against it:
#   scripts/token_demo.sh [long|short]
# The build folder is build/, or CORVCHK_BUILD_DIR. The token (made by
# scripts/tokens/tokens.sh), its devices file and the files the run writes
# live under <build>/token-demo; the closing lines tell the token's PIN and
# how to run the console by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
script=scripts/token_demo.sh

profile=${1:-long}
case "$profile" in long|short) ;; *) echo "usage: $0 [long|short]" >&2; exit 2 ;; esac
source scripts/setup.sh
source scripts/self_test_check.sh
source scripts/tokens/tokens.sh

build_dir=${CORVCHK_BUILD_DIR:-build}
require_packages "${build_packages[@]}"
fresh_options=(-DCORVCHK_BUILD_TESTS=OFF -DCORVCHK_BUILD_BENCH=OFF)
configure "$build_dir"
build "$build_dir" corvchk corvsec corvsec-tool

demo=$(cd "$build_dir" && pwd)/token-demo
bin=$(cd "$build_dir" && pwd)/bin
step "making a throw-away SoftHSMv2 token in $demo/token"
rm -rf "$demo"
mkdir -p "$demo"
export CORVSEC_DEVICES=$demo/devices.conf
export CORVSEC_DRIVES=$demo/drives
export XDG_DATA_HOME=$demo/data
# A random user PIN and SO PIN (token_start) and administrator code for
# this token only.
token_start softhsm "$demo/token" CARD
pin=$token_pin
admin=$(random_hex 12)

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
echo "token:    SoftHSMv2, label $token_label, in $demo/token/store"
echo "user PIN: $pin"
echo "run the console against it by hand:"
echo "  SOFTHSM2_CONF=$SOFTHSM2_CONF CORVSEC_DEVICES=$CORVSEC_DEVICES CORVSEC_DRIVES=$CORVSEC_DRIVES $bin/corvchk CARD $pin | iconv -f latin1"
pass "every step of the $profile-key self-test passed on a SoftHSMv2 token"
