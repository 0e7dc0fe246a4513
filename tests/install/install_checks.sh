# Shared by the install and package tests (sourced): checks of an installed
# tree whose prefix is $1 and whose libdir, relative to it, is $2.

source "$source_dir/tests/checks.sh"

# The 28 operations of the header, sorted.
header_operations() {
  grep -o 'CORVSEC_API void CORVSEC_CALL [A-Z_0-9]*' "$source_dir/seclib/corvsec.h" | awk '{print $4}' | sort
}

# Defined dynamic symbols: exactly the header's operations, each at the
# version CORVSEC_2, and the version's own definition (an absolute symbol
# GNU ld writes for the version node); nothing else.
exports_only_the_operations() {
  local library=$1 symbols
  symbols=$(nm -D --defined-only "$library" | awk '{print $2 " " $3}')
  diff <(header_operations | sed 's/$/@@CORVSEC_2/') \
       <(grep -v '^A CORVSEC_2$' <<<"$symbols" | awk '$1 == "T" {print $2}' | sort) &&
    [ "$(grep -vc '^T ' <<<"$symbols")" = 1 ] && grep -qx 'A CORVSEC_2' <<<"$symbols"
}

no_debug_information() {
  ! readelf -S "$1" | grep -q '\.debug_'
}

runpath_is() {
  [ "$(readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')" = "$2" ]
}

# pkg-config of the tree whose prefix is $1 and libdir $2; for a tree
# unpacked below a root folder (dpkg -x), that root is $3 and $1 lies in it.
tree_pkg_config() {
  local prefix=$1 libdir=$2 sysroot=$3
  shift 3
  PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$sysroot pkg-config "$@" corvsec
}

# The include and link flags name the tree's folders as they are, with no
# "." or ".." in them.
pkg_config_flags_are_canonical() {
  local prefix=$1 libdir=$2 sysroot=${3:-}
  [ "$(tree_pkg_config "$prefix" "$libdir" "$sysroot" --cflags --libs)" = "-I$prefix/include -L$prefix/$libdir -lcorvsec " ] ||
    { tree_pkg_config "$prefix" "$libdir" "$sysroot" --cflags --libs; return 1; }
}

# Builds consumer.c against the tree through pkg-config and through
# find_package into $scratch/consumer-*, runs each and checks that it loaded
# the tree's library. The root of an unpacked tree is $3.
consumer_builds_and_runs() {
  local prefix=$1 libdir=$2 sysroot=${3:-} out
  mkdir -p "$scratch/consumer-pkg-config"
  # shellcheck disable=SC2046
  cc -Wall -Wextra -Werror -o "$scratch/consumer-pkg-config/consumer" "$source_dir/tests/install/consumer/consumer.c" \
    $(tree_pkg_config "$prefix" "$libdir" "$sysroot" --cflags --libs) -Wl,-rpath,"$prefix/$libdir" || return 1
  out=$("$scratch/consumer-pkg-config/consumer") || { echo "$out"; return 1; }
  [ "$(sed -n 's/^library: //p' <<<"$out")" -ef "$prefix/$libdir/libcorvsec.so.2" ] || { echo "$out"; return 1; }

  cmake -S "$source_dir/tests/install/consumer" -B "$scratch/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$scratch/consumer-cmake.log" 2>&1 &&
    cmake --build "$scratch/consumer-cmake" >>"$scratch/consumer-cmake.log" 2>&1 ||
    { cat "$scratch/consumer-cmake.log"; return 1; }
  out=$("$scratch/consumer-cmake/consumer") || { echo "$out"; return 1; }
  [ "$(sed -n 's/^library: //p' <<<"$out")" -ef "$prefix/$libdir/libcorvsec.so.2" ] || { echo "$out"; return 1; }
}

pkg_config_version_is() {
  [ "$(tree_pkg_config "$1" "$2" "" --modversion)" = "$3" ]
}
