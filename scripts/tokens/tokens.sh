# Throw-away PKCS#11 tokens for the scripts (sourced, after scripts/setup.sh):
# a SoftHSMv2 token, opencryptoki's soft token behind its slot daemon
# pkcsslotd, and a virtual TPM (swtpm, tpm2-abrmd on a private D-Bus session
# bus, tpm2-pkcs11). Each lives in a folder of the caller's, with a random
# user PIN and SO PIN; every service it starts is stopped by its pid when the
# script ends, or at token_stop.
#
#   token_require IMPL...       installs what the implementations need
#   token_start IMPL DIR NAME   installs IMPL's packages, starts its services
#                               on DIR (made afresh), makes the token and adds
#                               [NAME] to $CORVSEC_DEVICES; sets token_module,
#                               token_module_path, token_label, token_pin,
#                               token_so_pin,
#                               token_start_ms (the start-up time)
#   token_remove                takes the token away as a user would see it:
#                               its service stopped or its files gone
#   token_fill KB               fills the token's storage, leaving KB KiB free
#                               (needs token_start with token_small_storage=1)
#   token_tool ARG...           pkcs11-tool on the token
#   token_stop                  stops the services, last started first
#
# IMPL is softhsm, opencryptoki or tpm. opencryptoki 3.8 keeps its folders,
# its socket and its shared memory at fixed system places
# (/etc/opencryptoki/opencryptoki.conf, /var/lib/opencryptoki,
# /var/lock/opencryptoki, /run/pkcsslotd.socket, /dev/shm, System V shared
# memory): the script runs inside a private mount and IPC namespace
# (tokens_private_namespace, as root), where private folders are mounted
# over those places and nothing of the machine's own opencryptoki is seen or
# changed.

token_implementations=(softhsm opencryptoki tpm)
token_packages_softhsm=(softhsm2 p11-kit opensc)
token_packages_opencryptoki=(opencryptoki opensc util-linux)
token_packages_tpm=(swtpm tpm2-abrmd libtss2-tcti-tabrmd0 libtss2-tcti-swtpm0 tpm2-tools
                    libtpm2-pkcs11-1 dbus-daemon opensc)

token_services=()   # "name pid", in the order started
token_mounts=()     # mount points, in the order mounted
token_temp_dirs=()  # folders to remove at token_stop
token_small_storage=${token_small_storage:-}

now_ms() { date +%s%3N; }

# random_hex BYTES: that many random bytes in hexadecimal.
random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# tokens_private_namespace SCRIPT "$@": run once at the top of a script that
# uses opencryptoki, in the folder SCRIPT's path starts from; runs SCRIPT
# again inside a private mount and IPC namespace when it can (root and
# unshare), and carries on otherwise.
tokens_private_namespace() {
  [ -n "${CORVCHK_TOKENS_NAMESPACE:-}" ] && return 0
  [ "$(id -u)" -eq 0 ] && unshare --mount --ipc --propagation private true 2>/dev/null || return 0
  local path=$PWD/$1
  shift
  CORVCHK_TOKENS_NAMESPACE=1 exec unshare --mount --ipc --propagation private -- bash "$path" "$@"
}

# module_file PACKAGE FILE: token_module_path, the module file PACKAGE
# installs, and token_module, the devices file's name for it (the path).
module_file() {
  token_module_path=$(dpkg -L "$1" 2>/dev/null | grep -m1 "/$2\$") || fail "package $1 has no $2"
  token_module=$token_module_path
}

# start_service NAME COMMAND...: starts COMMAND in the background, its output
# in $token_dir/NAME.log, and records its pid.
start_service() {
  local name=$1
  shift
  "$@" </dev/null >"$token_dir/$name.log" 2>&1 &
  token_services+=("$name $!")
}

service_pid() {
  local entry
  for entry in "${token_services[@]}"; do
    [ "${entry%% *}" = "$1" ] && { printf '%s\n' "${entry#* }"; return 0; }
  done
  return 1
}

# wait_until SERVICE WHAT COMMAND...: polls COMMAND every 20 ms for up to
# 10 s while SERVICE runs.
wait_until() {
  local service=$1 what=$2 pid tries
  shift 2
  pid=$(service_pid "$service")
  for ((tries = 0; tries < 500; tries++)); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || { tail -n 5 "$token_dir/$service.log" >&2; fail "$service stopped before $what"; }
    sleep 0.02
  done
  fail "$service did not get $what within 10 s"
}

# stop_service NAME: stops it by its pid and forgets it.
stop_service() {
  local kept=() entry pid
  for entry in "${token_services[@]}"; do
    if [ "${entry%% *}" = "$1" ]; then
      pid=${entry#* }
      { kill "$pid" && wait "$pid"; } 2>/dev/null || true   # its exit status is no failure here
    else
      kept+=("$entry")
    fi
  done
  token_services=("${kept[@]}")
}

mount_private() {
  mount "$@" || fail "cannot mount ${*: -1}"
  token_mounts+=("${*: -1}")
}

token_stop() {
  local i
  for ((i = ${#token_services[@]} - 1; i >= 0; i--)); do
    stop_service "${token_services[i]%% *}"
  done
  for ((i = ${#token_mounts[@]} - 1; i >= 0; i--)); do
    umount "${token_mounts[i]}" 2>/dev/null || umount -l "${token_mounts[i]}" 2>/dev/null || true
  done
  [ ${#token_temp_dirs[@]} -eq 0 ] || rm -rf "${token_temp_dirs[@]}"
  token_services=()
  token_mounts=()
  token_temp_dirs=()
}

tokens_finish() {
  local status=$?
  token_stop
  (exit "$status")
  finish
}
trap tokens_finish EXIT
trap 'exit 130' INT TERM

token_tool() {
  pkcs11-tool --module "$token_module_path" --token-label "$token_label" "$@"
}

# token_require IMPL...: installs what each implementation needs, and stops
# where one cannot run here.
token_require() {
  local impl packages=()
  for impl in "$@"; do
    case "$impl" in softhsm|opencryptoki|tpm) ;; *) fail "no token implementation '$impl'" ;; esac
    [ "$impl" != opencryptoki ] || [ -n "${CORVCHK_TOKENS_NAMESPACE:-}" ] ||
      fail "opencryptoki keeps its folders at fixed system places: run as root where unshare works"
    local -n impl_packages="token_packages_$impl"
    packages+=("${impl_packages[@]}")
  done
  require_packages "${packages[@]}"
}

token_start() {
  local impl=$1 name=$3 started
  [ -n "${CORVSEC_DEVICES:-}" ] || fail "token_start needs CORVSEC_DEVICES, the devices file it adds to"
  token_impl=$impl
  token_dir=$2
  token_require "$impl"
  token_stop
  rm -rf "$token_dir"
  mkdir -p "$token_dir/store"
  chmod 700 "$token_dir"
  if [ -n "$token_small_storage" ]; then
    mount_private -t tmpfs -o size=1m,mode=0700 tmpfs "$token_dir/store"
  fi
  token_label=corvsec-$impl
  token_pin=$(random_hex 4)
  token_so_pin=$(random_hex 4)
  started=$(now_ms)
  "token_start_$impl"
  token_start_ms=$(($(now_ms) - started))
  printf '[%s]\nmodule = %s\ntoken = %s\n' "$name" "$token_module" "$token_label" >>"$CORVSEC_DEVICES"
}

token_remove() { "token_remove_$token_impl"; }

token_fill() {
  local filler=$token_dir/store/filler
  dd if=/dev/zero of="$filler" bs=4k 2>/dev/null || true
  truncate -s "-$1K" "$filler" 2>/dev/null || rm -f "$filler"
}

# --- SoftHSMv2: a token folder and its configuration file, no service.
token_start_softhsm() {
  export SOFTHSM2_CONF=$token_dir/softhsm2.conf
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$token_dir/store" >"$SOFTHSM2_CONF"
  softhsm2-util --init-token --free --label "$token_label" --pin "$token_pin" --so-pin "$token_so_pin" \
    >/dev/null || fail "softhsm2-util could not make the token"
  module_file libsofthsm2 libsofthsm2.so
  token_module=softhsm2   # its p11-kit name
}

token_remove_softhsm() { find "$token_dir/store" -mindepth 1 -delete; }

# --- opencryptoki: pkcsslotd with one slot, the soft token, on private
# folders mounted over the system places.
token_start_opencryptoki() {
  local run=$token_dir/run
  mkdir -p "$run/lock/opencryptoki/swtok" "$token_dir/store/swtok/TOK_OBJ" "$token_dir/shm"
  printf 'slot 0\n{\nstdll = libpkcs11_sw.so\n}\n' >"$token_dir/opencryptoki.conf"
  chgrp -R pkcs11 "$run/lock" "$token_dir/store"
  chmod -R 0770 "$run/lock/opencryptoki" "$token_dir/store"
  mount_private --bind "$token_dir/opencryptoki.conf" /etc/opencryptoki/opencryptoki.conf
  mount_private --bind "$token_dir/store" /var/lib/opencryptoki
  mount_private --bind "$run" /run
  mount_private -t tmpfs -o mode=1777,size=16m tmpfs /dev/shm
  start_service pkcsslotd pkcsslotd -f
  wait_until pkcsslotd "its socket" test -S /run/pkcsslotd.socket
  module_file opencryptoki PKCS11_API.so
  # The soft token comes with SO PIN 87654321 and both PINs marked to be
  # changed, which a change to another PIN clears; its PINs are 4 to 8
  # characters.
  local tool=(pkcs11-tool --module "$token_module_path" --slot 0) first_pin
  first_pin=$(random_hex 4)
  "${tool[@]}" --init-token --label "$token_label" --so-pin 87654321 >/dev/null &&
    "${tool[@]}" --login --login-type so --so-pin 87654321 --change-pin --new-pin "$token_so_pin" >/dev/null &&
    "${tool[@]}" --login --login-type so --so-pin "$token_so_pin" --init-pin --new-pin "$first_pin" >/dev/null &&
    "${tool[@]}" --login --pin "$first_pin" --change-pin --new-pin "$token_pin" >/dev/null ||
    fail "pkcs11-tool could not set up the opencryptoki token"
}

token_remove_opencryptoki() { stop_service pkcsslotd; }

# --- A virtual TPM: swtpm on a socket, a private D-Bus session bus,
# tpm2-abrmd on it (the bare swtpm connection runs out of object slots),
# tpm2-pkcs11's store in a private folder. The module itself makes the
# token (C_InitToken on its free slot, then C_InitPIN): no Python tool.
# The sockets are in a short temporary folder: a socket path has at most
# 107 bytes.
token_start_tpm() {
  local sockets
  sockets=$(mktemp -d "${TMPDIR:-/tmp}/corvsec-tpm.XXXXXX") || fail "cannot make a folder for the TPM's sockets"
  token_temp_dirs+=("$sockets")
  mkdir -p "$token_dir/tpm"
  start_service swtpm swtpm socket --tpm2 --tpmstate "dir=$token_dir/tpm" \
    --server "type=unixio,path=$sockets/tpm" --ctrl "type=unixio,path=$sockets/tpm.ctrl" \
    --flags not-need-init,startup-clear
  start_service dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$sockets/bus"
  wait_until swtpm "its socket" test -S "$sockets/tpm"
  wait_until dbus "its socket" test -S "$sockets/bus"
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$sockets/bus
  export TPM2TOOLS_TCTI=tabrmd:bus_type=session
  export TPM2_PKCS11_TCTI=tabrmd:bus_type=session
  export TPM2_PKCS11_STORE=$token_dir/store
  start_service tpm2-abrmd tpm2-abrmd --session --allow-root --flush-all --tcti="swtpm:path=$sockets/tpm"
  wait_until tpm2-abrmd "the TPM" tpm2_getcap properties-fixed
  module_file libtpm2-pkcs11-1 libtpm2_pkcs11.so
  local tool=(pkcs11-tool --module "$token_module_path")
  { "${tool[@]}" --slot-index 0 --init-token --label "$token_label" --so-pin "$token_so_pin" &&
    "${tool[@]}" --token-label "$token_label" --login --login-type so --so-pin "$token_so_pin" \
      --init-pin --new-pin "$token_pin"; } >"$token_dir/init-token.log" 2>&1 ||
    { tail -n 5 "$token_dir/init-token.log" >&2; fail "pkcs11-tool could not make the TPM token"; }
}

token_remove_tpm() { stop_service tpm2-abrmd; }
