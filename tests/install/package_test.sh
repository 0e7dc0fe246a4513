#!/usr/bin/env bash
# The Debian packages: scripts/package.sh builds them with dpkg-buildpackage
# into a scratch folder and lintian must accept them; their control fields
# and contents are checked, and they are unpacked with dpkg -x into a
# scratch root (never installed on the machine). The unpacked tool makes a
# store, the unpacked console passes its whole self-test against it, and a C
# consumer builds against the unpacked development package.
#   package_test.sh SOURCE_DIR VERSION
set -uo pipefail
source_dir=$1 version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvsec-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source "$source_dir/tests/install/install_checks.sh"
source "$source_dir/scripts/self_test_check.sh"

if ! "$source_dir/scripts/package.sh" "$scratch/packages" >"$scratch/package.log" 2>&1; then
  cat "$scratch/package.log"
  exit 1
fi
release=$version-1
deb() { echo "$scratch/packages/$1_${release}_$(dpkg --print-architecture).deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
holds() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -qx "./usr/$2"; }
changelog_entry() { dpkg-parsechangelog -l "$source_dir/debian/changelog" -S "$1"; }

check "the changelog's version is the project's" test "$(changelog_entry Version)" = "$release"
check "the changelog names the packages' maintainer" test "$(changelog_entry Maintainer)" = "$(field corvchk Maintainer)"
check "the maintainer is no local address" test -z "$(field corvchk Maintainer | grep -iE '@localhost|\.local>')"
for package in corvchk libcorvsec2 libcorvsec-dev; do
  check "$package $release is built" test -f "$(deb "$package")"
  check "$package carries the licence" holds "$package" "share/doc/$package/copyright"
  check "$package has its own synopsis" test "$(field "$package" Description | head -n 1 | sort -u | wc -l)" = 1
  check "$package names the homepage" test -n "$(field "$package" Homepage)"
done
check "the three synopses differ" \
  test "$(for p in corvchk libcorvsec2 libcorvsec-dev; do field "$p" Description | head -n 1; done | sort -u | wc -l)" = 3
check "libcorvsec2 is Multi-Arch: same" test "$(field libcorvsec2 Multi-Arch)" = same
check "libcorvsec2 leaves ldconfig to a trigger" \
  grep -qx "activate-noawait ldconfig" <<<"$(dpkg-deb -I "$(deb libcorvsec2)" triggers 2>/dev/null)"
check "libcorvsec2 lists exactly the header's operations at CORVSEC_2 in its symbols file" \
  diff <({ header_operations; echo CORVSEC_2; } | sort) \
       <(dpkg-deb -I "$(deb libcorvsec2)" symbols | sed -n 's/^ \([A-Z_0-9]*\)@CORVSEC_2 .*/\1/p' | sort)
for package in corvchk libcorvsec2; do
  check "$package has its debug information in $package-dbgsym" test -f "$(deb "$package-dbgsym")"
done
check "corvchk needs libcorvsec2 of its own version" grep -qF "libcorvsec2 (= $release)" <<<"$(field corvchk Depends)"
check "corvchk needs libssl3" grep -q "libssl3" <<<"$(field corvchk Depends)"
check "libcorvsec-dev needs libcorvsec2 of its own version" grep -qF "libcorvsec2 (= $release)" <<<"$(field libcorvsec-dev Depends)"
check "libcorvsec2 needs libssl3" grep -q "libssl3" <<<"$(field libcorvsec2 Depends)"
check "libcorvsec2 declares its soname" \
  grep -qE "^libcorvsec 2 libcorvsec2( |$)" <<<"$(dpkg-deb -I "$(deb libcorvsec2)" shlibs 2>/dev/null)"
for file in bin/corvchk bin/corvchk-report bin/corvsec-tool share/man/man1/corvchk.1.gz \
            share/man/man1/corvchk-report.1.gz share/man/man1/corvsec-tool.1.gz \
            share/bash-completion/completions/corvsec-tool; do
  check "corvchk holds $file" holds corvchk "$file"
done
check "libcorvsec2 holds no link and no header" \
  test -z "$(dpkg-deb -c "$(deb libcorvsec2)" | awk '{print $6}' | grep -E 'libcorvsec\.so$|\.h$')"
for file in include/corvsec.h share/man/man3/corvsec.3.gz; do
  check "libcorvsec-dev holds $file" holds libcorvsec-dev "$file"
done

root=$scratch/root
for package in corvchk libcorvsec2 libcorvsec-dev; do dpkg -x "$(deb "$package")" "$root"; done
library=$(find "$root/usr" -name libcorvsec.so.2 | head -n 1)
libdir=${library#"$root/usr/"}
libdir=${libdir%/libcorvsec.so.2}
check "the unpacked library exports exactly the 28 operations" exports_only_the_operations "$library"
for binary in "$library" "$root/usr/bin/corvchk" "$root/usr/bin/corvsec-tool"; do
  check "${binary##*/} is stripped" test -z "$(readelf -S "$binary" | grep -E '\.symtab|\.debug_')"
  check "${binary##*/} binds every symbol at load" grep -q BIND_NOW <<<"$(readelf -d "$binary")"
done
check "the unpacked console loads the unpacked library" \
  test "$(env -u LD_LIBRARY_PATH ldd "$root/usr/bin/corvchk" | sed -n 's/.*libcorvsec.so.2 => \(.*\) (.*/\1/p')" -ef "$library"

export CORVSEC_STORE=$scratch/store CORVSEC_DRIVES=$scratch/drives ACCESS=pk-4711 ADMIN=pk-admin-0815
made_store() {
  "$root/usr/bin/corvsec-tool" init -s "$CORVSEC_STORE" -p short --kdf-cost test -e "$scratch/escrow.pem" \
    -c env:ACCESS -c env:ADMIN >/dev/null
}
check "the unpacked tool makes a store" made_store
output=$(env -u LD_LIBRARY_PATH "$root/usr/bin/corvchk" DISK "$ACCESS")
check "the unpacked console passes its self-test against it" self_test_passed "$output" short
check "the unpacked report tells that every step passed" "$root/usr/bin/corvchk-report" --profile short <<<"$output"
check "the unpacked tool tells its version" test "$("$root/usr/bin/corvsec-tool" --version)" = "corvsec-tool $version"
check "pkg-config gives canonical flags in the unpacked tree" pkg_config_flags_are_canonical "$root/usr" "$libdir" "$root"
check "a C consumer builds against the unpacked development package" consumer_builds_and_runs "$root/usr" "$libdir" "$root"
finish_checks
