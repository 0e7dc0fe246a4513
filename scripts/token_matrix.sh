#!/usr/bin/env bash
# Runs the self-test on a throw-away token of each PKCS#11 implementation
# from Debian (SoftHSMv2, opencryptoki's soft token, a virtual TPM through
# tpm2-pkcs11; scripts/tokens/tokens.sh makes them) in each profile, and
# holds each row to the table below:
#   scripts/token_matrix.sh [IMPLEMENTATION...]      (default: all three)
# A row provisions a fresh token with `corvsec-tool init --device`, runs
# `corvchk NAME PIN` and compares its output line for line with a run
# against DISK in the same profile (scripts/demo.sh); then tries a wrong PIN
# and a removed token. The full-token rows provision a token whose storage
# has been filled. Installs what it needs (apt-get, as root); runs as root,
# in a private mount and IPC namespace, for opencryptoki's fixed folders.
# Exits 1 when a row does not show what the table expects. The build folder
# is build/, or CORVCHK_BUILD_DIR; the tokens and the outputs of each row
# live under <build>/token-matrix.
set -euo pipefail
cd "$(dirname "$0")/.."
script=scripts/token_matrix.sh

# What each row must show.
#   case    run: a fresh token; full: a fresh token whose storage is filled
#           first, all but a few KiB
#   expect  pass: provisioned; the run prints what DISK prints, line for
#             line; a wrong PIN gives V_CODE =6; once the token is removed
#             the run stops at OP_DEV with 18, 20 or 21 and check --device
#             fails
#           refuse: init --device fails, and no corvsec object is left on
#             the token
#           either: pass or refuse
#           report: whatever happens is shown and fails nothing
#   keys    check: after a passing run the key attributes are read back
#             (sensitive, never extractable, no wrap, unwrap or derive);
#           fixed: the same, and neither key of a pair can be changed;
#           skip: not read back
# Where a row is not pass, or its keys are not fixed, why:
#   tpm long: tpm2-pkcs11 keeps CKA_MODIFIABLE at its own default, so a key's
#     CKA_ID can still be changed
#   tpm short: the TPM makes no 512-bit key
#   opencryptoki full: its writes answer CKR_OK on a full disk and leave
#     empty object files
expectations=(
  # implementation  profile  case  expect  keys
  "softhsm          long     run   pass    fixed"
  "softhsm          short    run   pass    fixed"
  "opencryptoki     long     run   pass    fixed"
  "opencryptoki     short    run   pass    fixed"
  "tpm              long     run   pass    check"
  "tpm              short    run   refuse  skip"
  "softhsm          long     full  refuse  skip"
  "opencryptoki     long     full  report  skip"
  "tpm              long     full  refuse  skip"
)

source scripts/setup.sh
source scripts/self_test_check.sh
source scripts/tokens/tokens.sh
tokens_private_namespace "$script" "$@"

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${token_implementations[@]}")
for impl in "${selected[@]}"; do
  [[ " ${token_implementations[*]} " == *" $impl "* ]] ||
    { echo "usage: $0 [${token_implementations[*]}]..." >&2; exit 2; }
done

token_require "${selected[@]}"
build_dir=${CORVCHK_BUILD_DIR:-build}
require_packages "${build_packages[@]}"
fresh_options=(-DCORVCHK_BUILD_TESTS=OFF -DCORVCHK_BUILD_BENCH=OFF)
configure "$build_dir"
build "$build_dir" corvchk corvsec corvsec-tool
bin=$(cd "$build_dir" && pwd)/bin
work=$(cd "$build_dir" && pwd)/token-matrix
rm -rf "$work"
mkdir -p "$work"

# The DISK runs every row is compared with.
declare -A disk_output
for profile in long short; do
  step "the DISK run to compare with, $profile profile"
  CORVCHK_BUILD_DIR=$build_dir scripts/demo.sh "$profile" >"$work/disk-$profile.log" 2>&1 ||
    { tail -n 20 "$work/disk-$profile.log" >&2; fail "the $profile-profile DISK run did not pass"; }
  disk_output[$profile]=$(<"$build_dir/demo/corvchk.out")
done

export CORVSEC_DEVICES=$work/devices.conf
export CORVSEC_DRIVES=$work/drives
export XDG_DATA_HOME=$work/data

# The number of corvsec objects on the token, the private ones included.
corvsec_objects() {
  token_tool --login --pin "$token_pin" --list-objects 2>/dev/null | grep -cE "^ *label: *'?corvsec " || true
}

# key_records CLASS [LOGIN...]: one line per key object of the class
# (privkey, pubkey) as pkcs11-tool lists it: label|usage|access.
key_records() {
  local class=$1
  shift
  token_tool "$@" --list-objects --type "$class" 2>/dev/null | awk '
    function put() { if (label != "") print label "|" usage "|" access; label = usage = access = "" }
    /Object;/ { put() }
    /^ *label:/ { sub(/^ *label: */, ""); label = $0 }
    /^ *Usage:/ { sub(/^ *Usage: */, ""); usage = $0 }
    /^ *Access:/ { sub(/^ *Access: */, ""); access = $0 }
    END { put() }'
}

# check_key_attributes FIXED: the key pairs' attributes as pkcs11-tool reads
# them back: three private keys, listed only after a login, that sign and
# decrypt, are sensitive and never extractable, and neither wrap, unwrap nor
# derive; public keys that neither wrap nor derive. With FIXED also that no
# key's CKA_ID can be set, even to its own value (CKA_MODIFIABLE false).
# Prints what is wrong.
check_key_attributes() {
  local fixed=$1 wrong=0 records label usage access pair type
  [ -z "$(key_records privkey)" ] || { echo "private keys are listed without a login" >&2; wrong=1; }
  records=$(key_records privkey --login --pin "$token_pin")
  [ "$(grep -c . <<<"$records")" -eq 3 ] || { echo "not three private keys: $records" >&2; wrong=1; }
  while IFS='|' read -r label usage access; do
    access=$(sed 's/never extractable//; s/always sensitive//' <<<"$access")
    grep -qw sign <<<"$usage" && grep -qw decrypt <<<"$usage" && ! grep -qwE 'wrap|unwrap|derive' <<<"$usage" ||
      { echo "private key '$label': usage '$usage'" >&2; wrong=1; }
    grep -qw sensitive <<<"$access" && ! grep -qw extractable <<<"$access" ||
      { echo "private key '$label': access '$access'" >&2; wrong=1; }
  done <<<"$records"
  while IFS='|' read -r label usage access; do
    ! grep -qwE 'wrap|derive' <<<"$usage" || { echo "public key '$label': usage '$usage'" >&2; wrong=1; }
  done < <(key_records pubkey)
  [ "$fixed" = fixed ] || return "$wrong"
  for pair in 0 1 2; do
    for type in privkey pubkey; do
      if token_tool --login --pin "$token_pin" --type "$type" --id "0$pair" --label "corvsec key $pair" \
        --set-id "0$pair" >/dev/null 2>&1; then
        echo "$type 'corvsec key $pair' can be changed" >&2
        wrong=1
      fi
    done
  done
  return "$wrong"
}

# run_row IMPL PROFILE CASE KEYS: sets outcome (passed, refused, or what
# went wrong) and the times of the row's steps.
run_row() {
  local impl=$1 profile=$2 case=$3 keys=$4 name=${1^^} dir=$work/$1-$2-$3 output rc started left code
  outcome="" init_ms=- run_ms=-
  : >"$CORVSEC_DEVICES"
  token_small_storage=""
  [ "$case" = full ] && token_small_storage=1
  token_start "$impl" "$dir/token" "$name"
  [ "$case" = full ] && token_fill 16
  started=$(now_ms)
  rc=0
  printf '%s\n%s\n' "$token_pin" "$(random_hex 12)" |
    "$bin/corvsec-tool" init --device "$name" --profile "$profile" --escrow-key "$dir/escrow-key.pem" \
      >"$dir/init.out" 2>&1 || rc=$?
  init_ms=$(($(now_ms) - started))
  if [ "$rc" -ne 0 ]; then
    left=$(corvsec_objects)
    outcome="refused: $(grep -m1 'corvsec-tool:' "$dir/init.out" || tail -n 1 "$dir/init.out")"
    [ "$left" -eq 0 ] || outcome="refused but left $left corvsec objects: ${outcome#refused: }"
    return 0
  fi
  if [ "$case" = full ]; then
    output=$(env -u LD_LIBRARY_PATH "$bin/corvchk" "$name" "$token_pin")
    outcome="provisioned in spite of the filled storage; then $(grep -a -m1 '^TEST00: OP_DEV' <<<"$output")"
    return 0
  fi
  started=$(now_ms)
  output=$(env -u LD_LIBRARY_PATH "$bin/corvchk" "$name" "$token_pin")
  run_ms=$(($(now_ms) - started))
  printf '%s\n' "$output" >"$dir/corvchk.out"
  same_lines_as_disk "${disk_output[$profile]}" "$output" "$name" 2>"$dir/diff.txt" ||
    { outcome="provisioned, but the run differs from DISK ($dir/diff.txt)"; return 0; }
  output=$(env -u LD_LIBRARY_PATH "$bin/corvchk" "$name" "$(random_hex 3)x")
  grep -aqxF "TEST02: V_CODE =6 " <<<"$output" ||
    { outcome="a wrong PIN gave: $(grep -a -m1 V_CODE <<<"$output" || tail -n 1 <<<"$output")"; return 0; }
  if [ "$keys" != skip ] && ! check_key_attributes "$keys" 2>"$dir/keys.txt"; then
    outcome="key attributes: $(paste -sd ';' "$dir/keys.txt")"
    return 0
  fi
  token_remove
  output=$(env -u LD_LIBRARY_PATH "$bin/corvchk" "$name" "$token_pin")
  code=$(grep -a -m1 '^TEST00: OP_DEV' <<<"$output" | sed -n 's/.*=\([0-9]*\) *$/\1/p')
  [[ "$code" =~ ^(18|20|21)$ ]] && ! grep -aq V_CODE <<<"$output" ||
    { outcome="removed token: OP_DEV gave '${code}'"; return 0; }
  if "$bin/corvsec-tool" check --device "$name" >"$dir/check.out" 2>&1; then
    outcome="removed token: check --device found nothing"
    return 0
  fi
  outcome="passed (removed: OP_DEV =$code)"
}

# meets EXPECT: whether the outcome is what the row expects.
meets() {
  case "$1:$outcome" in
    pass:passed*|refuse:refused:*|either:passed*|either:refused:*|report:*) return 0 ;;
    *) return 1 ;;
  esac
}

failed_rows=0
table=()
for row in "${expectations[@]}"; do
  read -r impl profile case expect keys <<<"$row"
  [[ " ${selected[*]} " == *" $impl "* ]] || continue
  step "$impl, $profile profile, $case token: expected $expect"
  row_started=$(now_ms)
  run_row "$impl" "$profile" "$case" "$keys"
  token_stop
  row_ms=$(($(now_ms) - row_started))
  result=ok
  [ "$expect" = report ] && result=seen
  meets "$expect" || { result=FAIL; failed_rows=$((failed_rows + 1)); }
  echo "   $result: $outcome"
  table+=("$(printf '%-13s %-6s %-5s %-7s %-5s %7s %7s %7s %7s  %s' "$impl" "$profile" "$case" "$expect" \
    "$result" "$token_start_ms" "$init_ms" "$run_ms" "$row_ms" "$outcome")")
done

echo
printf '%-13s %-6s %-5s %-7s %-5s %7s %7s %7s %7s  %s\n' implementation profile case expect result \
  start-ms init-ms run-ms row-ms outcome
printf '%s\n' "${table[@]}"
[ "$failed_rows" -eq 0 ] || fail "$failed_rows rows did not show what the table expects"
pass "every row showed what the table expects"
