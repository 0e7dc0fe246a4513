#!/usr/bin/env bash
# cmake --install of the build tree into a scratch prefix, then what a
# developer relies on there: the files, the exported symbols, stripped
# binaries, the console's RUNPATH, and a C consumer built through pkg-config
# and through find_package that runs against the installed library.
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR BINDIR STRIPPED(ON|OFF) VERSION RUNPATH
set -uo pipefail
build_dir=$1 source_dir=$2 libdir=$3 bindir=$4 stripped=$5 version=$6 runpath=$7
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvsec-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source "$source_dir/tests/install/install_checks.sh"

prefix=$scratch/prefix
if ! cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  exit 1
fi

for file in "include/corvsec.h" "$libdir/libcorvsec.so" "$libdir/libcorvsec.so.2" "$libdir/libcorvsec.so.$version" \
            "$libdir/pkgconfig/corvsec.pc" "$libdir/cmake/corvsec/corvsecConfig.cmake" \
            "$libdir/cmake/corvsec/corvsecConfigVersion.cmake" "$bindir/corvchk" "$bindir/corvsec-tool" \
            share/man/man1/corvchk.1.gz share/man/man1/corvsec-tool.1.gz share/man/man3/corvsec.3.gz \
            share/bash-completion/completions/corvsec-tool; do
  check "installs $file" test -e "$prefix/$file"
done
check "libcorvsec.so is a link to the soname" test "$(readlink "$prefix/$libdir/libcorvsec.so")" = libcorvsec.so.2
check "the library exports exactly the 28 operations, at CORVSEC_2" \
  exports_only_the_operations "$prefix/$libdir/libcorvsec.so.2"
if [ "$stripped" = ON ]; then
  for file in "$bindir/corvchk" "$bindir/corvsec-tool" "$libdir/libcorvsec.so.$version"; do
    check "$file carries no debug information" no_debug_information "$prefix/$file"
  done
fi
check "the console's RUNPATH is $runpath" runpath_is "$prefix/$bindir/corvchk" "$runpath"
check "the installed console loads the installed library" \
  test "$(env -u LD_LIBRARY_PATH ldd "$prefix/$bindir/corvchk" | sed -n 's/.*libcorvsec.so.2 => \(.*\) (.*/\1/p')" \
  -ef "$prefix/$libdir/libcorvsec.so.2"
check "the installed tool loads the installed library" \
  test "$(env -u LD_LIBRARY_PATH ldd "$prefix/$bindir/corvsec-tool" | sed -n 's/.*libcorvsec.so.2 => \(.*\) (.*/\1/p')" \
  -ef "$prefix/$libdir/libcorvsec.so.2"
check "pkg-config tells version $version" pkg_config_version_is "$prefix" "$libdir" "$version"
check "pkg-config gives canonical flags" pkg_config_flags_are_canonical "$prefix" "$libdir"
check "a C consumer builds through pkg-config and find_package and runs" \
  consumer_builds_and_runs "$prefix" "$libdir"
finish_checks
