#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage (debhelper, Debian's
# build flags) from a copy of the source tree, so that the tree stays clean,
# and checks them with lintian, which must report no error and no warning:
#   scripts/package.sh [OUT_DIR]
# The packages (corvchk, libcorvsec2, libcorvsec-dev and their -dbgsym
# debug packages) and lintian's report (lintian.txt) go to OUT_DIR,
# packages/ by default. Installs what it misses (apt-get, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
script=scripts/package.sh
source scripts/setup.sh

out=${1:-packages}
require_packages "${build_packages[@]}" dpkg-dev debhelper lintian
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvchk-package.XXXXXX")
trap 'rm -rf "$work"; finish' EXIT

step "copying the source tree to $work/src"
mkdir "$work/src"
tar -cf - --exclude-vcs --exclude='./build*' --exclude='./packages' --exclude='./obj-*' --exclude='./out' . |
  tar -xf - -C "$work/src"

step "building the packages (dpkg-buildpackage, $jobs jobs)"
log=$out/dpkg-buildpackage.log
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "dpkg-buildpackage failed (the whole output is in $log)"
fi
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
find "$work" -maxdepth 1 -name '*.ddeb' -exec mv {} "$out"/ \;

step "lintian"
changes=$(ls "$out"/*.changes)
set +e
lintian --info --display-info --fail-on error,warning "$changes" >"$out/lintian.txt" 2>&1
status=$?
set -e
cat "$out/lintian.txt"
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (kept in $out/lintian.txt)"
pass "$(cd "$out" && ls ./*.deb | wc -l) packages in $out, lintian reports no error and no warning"
