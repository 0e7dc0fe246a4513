#!/usr/bin/env bash
# The bash completion of corvsec-tool, sourced into this shell and asked as
# bash asks it: what each partial command line completes to, and that every
# command's options are those its --help lists.
#   completion_test.sh COMPLETION_FILE TOOL
set -uo pipefail
completion=$1 tool=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvsec-completion.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source "$completion"
failures=0

# The completions of a command line, the word being completed at its end
# (split at blanks and, as bash does by default, around ':').
complete_line() {
  local line=$1
  read -r -a COMP_WORDS <<<"$(sed 's/:/ : /g' <<<"$line")"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  _corvsec_tool
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local got
  got=$(complete_line "$1")
  if [ "$got" = "$2" ]; then echo "ok: '$1' -> $2"; else echo "FAILED: '$1' -> '$got', expected '$2'"; failures=$((failures + 1)); fi
}

printf '[CARD]\nmodule = softhsm2\ntoken = t\n\n[HSM-2] # a comment\nmodule = /x.so\nserial = 01\n' >"$scratch/devices.conf"
export CORVSEC_DEVICES=$scratch/devices.conf
mkdir -p "$scratch/keys" && touch "$scratch/keys/escrow.pem"
export CORVSEC_TEST_VARIABLE=1

expect "corvsec-tool " "--help --version change-code check codes devices escrow-open help init status unblock"
expect "corvsec-tool st" "status"
expect "corvsec-tool help c" "change-code check codes"
expect "corvsec-tool init --pro" "--profile"
expect "corvsec-tool init --profile " "long short"
expect "corvsec-tool init -p s" "short"
expect "corvsec-tool init --kdf-cost " "default test"
expect "corvsec-tool status --device " "CARD HSM-2"
expect "corvsec-tool check -d H" "HSM-2"
expect "corvsec-tool escrow-open --escrow-key $scratch/keys/" "$scratch/keys/escrow.pem"
expect "corvsec-tool init -c " "env: fd: file: stdin"
expect "corvsec-tool unblock --code-source st" "stdin"
expect "corvsec-tool init -c file:$scratch/keys/e" "$scratch/keys/escrow.pem"
expect "corvsec-tool init -c env:CORVSEC_TEST_VAR" "CORVSEC_TEST_VARIABLE"
expect "corvsec-tool init --min-code-length " ""
expect "corvsec-tool init --profile=s" "--profile=short"
expect "corvsec-tool status --device=H" "--device=HSM-2"
# As bash splits words at '=' by default: "--profile" "=" "s".
expect "corvsec-tool init --profile = s" "short"
expect "corvsec-tool init --profile =" "long short"
expect "corvsec-tool status -s /tmp --" "--device --devices --help"
expect "corvsec-tool status --store=/tmp --st" ""
expect "corvsec-tool init -c env:A --code-s" "--code-source"
expect "corvsec-tool init --force -f" ""
expect "corvsec-tool -s /tmp st" "status"
expect "corvsec-tool -s /tmp status --dev" "--device --devices"

# Every command's options, as the completion offers them, are the ones its
# help lists on its option lines, and --help.
for command in init status check devices unblock change-code escrow-open codes; do
  offered=$(complete_line "corvsec-tool $command --")
  listed=$({ echo --help; "$tool" help "$command" | sed -nE 's/^ +(-[a-z], )?(--[a-z][a-z-]*).*/\2/p'; } |
           sort -u | tr '\n' ' ' | sed 's/ $//')
  if [ "$offered" = "$listed" ]; then echo "ok: $command options"
  else echo "FAILED: $command offers '$offered', its help lists '$listed'"; failures=$((failures + 1)); fi
done

if [ "$failures" -eq 0 ]; then echo "all completions as expected"; else echo "$failures completions wrong"; fi
[ "$failures" -eq 0 ]
