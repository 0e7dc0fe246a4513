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

# Builds consumer.c against the tree through pkg-config and through
# find_package into $scratch/consumer-*, runs each and checks that it loaded
# the tree's library.
consumer_builds_and_runs() {
  local prefix=$1 libdir=$2 out
  local pc_path=$prefix/$libdir/pkgconfig
  mkdir -p "$scratch/consumer-pkg-config"
  # shellcheck disable=SC2046
  cc -Wall -Wextra -Werror -o "$scratch/consumer-pkg-config/consumer" "$source_dir/tests/install/consumer/consumer.c" \
    $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs corvsec) -Wl,-rpath,"$prefix/$libdir" || return 1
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
  [ "$(PKG_CONFIG_PATH=$1/$2/pkgconfig pkg-config --modversion corvsec)" = "$3" ]
}
