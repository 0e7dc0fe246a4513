# Shared by scripts/test.sh and scripts/demo.sh (sourced, not run): the
# Debian packages a script needs, configuring a build folder when it is
# missing or broken, a build that shows its progress, and the one closing
# pass or fail line.
#
# The caller sets `script` (its name in messages) before sourcing this file.

# What every build needs; the tests need the rest.
build_packages=(cmake make g++ pkg-config libssl-dev libp11-kit-dev)
test_packages=("${build_packages[@]}" openssl libgtest-dev libgmock-dev libbenchmark-dev
               p11-kit softhsm2 opensc groff-base dpkg-dev file debhelper lintian jq libxml2-utils gdb)

# Parallel jobs: CORVCHK_JOBS, else one per processor.
jobs=${CORVCHK_JOBS:-$(nproc 2>/dev/null || echo 2)}
started_at=$SECONDS
passed=""
# Commands run as the script ends, whatever way it ends (stopping a service
# it started, for example).
exit_hooks=()

# The closing line of a run that stops early; a passing run prints its own.
finish() {
  local status=$? hook
  for hook in "${exit_hooks[@]}"; do
    $hook || true
  done
  if [ -z "$passed" ]; then
    echo "$script: FAIL${failure:+: $failure} (after $((SECONDS - started_at)) s)" >&2
    [ "$status" -eq 0 ] && status=1
  fi
  exit "$status"
}
trap finish EXIT

fail() {
  failure=$1
  exit 1
}

pass() {
  passed=yes
  echo "$script: PASS: $1 (in $((SECONDS - started_at)) s)"
}

step() { echo "== $*"; }

# Installs the packages of "$@" that are missing: with apt-get when run as
# root; otherwise prints the apt-get line to run and stops.
require_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local line="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: these Debian packages are missing: ${missing[*]}" >&2
    echo "$script: install them as root, then run $script again:" >&2
    echo "  sudo $line" >&2
    fail "missing Debian packages"
  fi
  step "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || fail "apt-get update failed"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" || fail "apt-get install failed"
}

# Lets apt-get install packages of the architecture $1 (i386: wine32)
# beside the machine's own: as root, adds it and refreshes the lists;
# otherwise prints the commands and stops.
require_foreign_architecture() {
  local arch=$1
  dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: Debian packages of the architecture $arch are needed; as root run:" >&2
    echo "  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
    fail "architecture $arch not enabled"
  fi
  step "enabling the architecture $arch"
  dpkg --add-architecture "$arch" || fail "dpkg --add-architecture $arch failed"
  apt-get update -qq || fail "apt-get update failed"
}

# Makes `apt-get source` work: when the source package $1 is not known, adds
# a deb-src entry beside each deb entry of the machine's sources (as root),
# in files of their own, and refreshes the lists.
require_source_lists() {
  local package=$1 lists=/etc/apt/sources.list.d/corvchk-deb-src file
  [ -n "$(apt-cache showsrc "$package" 2>/dev/null)" ] && return 0
  [ "$(id -u)" -eq 0 ] || fail "no deb-src entries for $package: add them beside the deb entries, then apt-get update"
  step "adding deb-src entries beside the deb entries ($lists.*)"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && [ "$file" != "$lists.sources" ] || continue
    # Each stanza of Types "deb" again as a deb-src stanza.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:([^\n]* )?deb( |\n|$)/ { sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); print }' "$file"
  done >"$lists.sources"
  [ -f /etc/apt/sources.list ] && sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list >"$lists.list"
  apt-get update -qq || fail "apt-get update failed"
  [ -n "$(apt-cache showsrc "$package" 2>/dev/null)" ] || fail "no source package $package in the archive"
}

# Whether the build folder $1 must be configured before it builds: it has
# no cache or no makefile (a configure that failed, a folder from elsewhere),
# its cache belongs to another source folder, or one of the -DNAME=VALUE
# options after it has another value there.
needs_configure() {
  local build=$1 option name value
  shift
  [ -f "$build/CMakeCache.txt" ] && [ -f "$build/Makefile" ] || return 0
  grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$build/CMakeCache.txt" || return 0
  for option in "$@"; do
    option=${option#-D}
    name=${option%%=*}
    value=${option#*=}
    grep -qxE "${name}:[A-Z]+=${value}" "$build/CMakeCache.txt" || return 0
  done
  return 1
}

# configure BUILD [-DNAME=VALUE...]: configures when needs_configure says so.
# The options in `fresh_options` are added for a folder configured anew. A
# folder that does not configure as it stands is configured from scratch.
configure() {
  local build=$1
  shift
  needs_configure "$build" "$@" || return 0
  step "configuring $build"
  local log=$build.configure.log
  mkdir -p "$(dirname "$build")"
  if [ -f "$build/CMakeCache.txt" ] && cmake -S . -B "$build" "$@" >"$log" 2>&1 && [ -f "$build/Makefile" ]; then
    return 0
  fi
  [ -f "$build/CMakeCache.txt" ] && echo "   the build folder $build is broken: configuring it from scratch"
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${fresh_options[@]}" "$@" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    fail "cmake could not configure $build (the whole output is in $log)"
  fi
}

# build BUILD [TARGET...]: builds, printing the progress every tenth; on a
# failure, the end of the output.
build() {
  local build=$1 log=$1/build.log
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  step "building ${*:-everything} in $build ($jobs jobs)"
  local build_started=$SECONDS
  set +e
  cmake --build "$build" -j"$jobs" "${targets[@]}" 2>&1 | tee "$log" |
    awk '/^\[ *[0-9]+%\]/ { p = substr($0, 2, index($0, "%") - 2) + 0
                           if (p >= shown + 10 || (p == 100 && shown < 100)) { printf "   %3d%%\n", p; shown = p; fflush() } }'
  local status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    grep -E "error|Error" "$log" | head -n 20 >&2
    fail "the build failed (the whole output is in $log)"
  fi
  echo "   built in $((SECONDS - build_started)) s"
}
