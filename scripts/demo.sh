#!/usr/bin/env bash
# Installs what the build needs (apt-get, as root), configures a build folder
# when it is missing or broken (the library, the console and the tool only:
# no tests, no benchmarks), builds them, creates a fresh demo key store with a
# random access code and runs the whole self-test against it:
#   scripts/demo.sh [long|short]
# The build folder is build/, or CORVCHK_BUILD_DIR. The demo store, the
# files the run writes and the console's output (corvchk.out) live under
# <build>/demo; the closing lines tell its access code and how to run the
# console against it by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
script=scripts/demo.sh

profile=${1:-long}
case "$profile" in long|short) ;; *) echo "usage: $0 [long|short]" >&2; exit 2 ;; esac
source scripts/setup.sh
source scripts/self_test_check.sh

build_dir=${CORVCHK_BUILD_DIR:-build}
require_packages "${build_packages[@]}"
fresh_options=(-DCORVCHK_BUILD_TESTS=OFF -DCORVCHK_BUILD_BENCH=OFF)
configure "$build_dir"
build "$build_dir" corvchk corvsec corvsec-tool

demo=$(cd "$build_dir" && pwd)/demo
bin=$(cd "$build_dir" && pwd)/bin
step "creating a $profile-key demo store in $demo/store"
rm -rf "$demo"
mkdir -p "$demo"
export CORVSEC_STORE=$demo/store
export CORVSEC_DRIVES=$demo/drives

# A fresh random access code and administrator code for this demo store only.
code=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
admin=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n%s\n' "$code" "$admin" |
  "$bin/corvsec-tool" init --store "$CORVSEC_STORE" --profile "$profile" \
    --escrow-key "$demo/escrow-key.pem" >/dev/null || fail "corvsec-tool could not create the demo store"
"$bin/corvsec-tool" check >"$demo/check.txt" || { cat "$demo/check.txt" >&2; fail "the demo store does not check"; }

step "running the self-test: corvchk DISK <access code>"
output=$(env -u LD_LIBRARY_PATH "$bin/corvchk" DISK "$code")
printf '%s\n' "$output" >"$demo/corvchk.out"
printf '%s\n' "$output" | iconv -f LATIN1 -t UTF-8 2>/dev/null || printf '%s\n' "$output"

self_test_passed "$output" "$profile" || fail "the self-test did not pass every step"

echo
echo "demo store:  $CORVSEC_STORE"
echo "access code: $code"
echo "run the console against it by hand:"
echo "  CORVSEC_STORE=$CORVSEC_STORE CORVSEC_DRIVES=$CORVSEC_DRIVES $bin/corvchk DISK $code | iconv -f latin1"
pass "every step of the $profile-key self-test passed"
