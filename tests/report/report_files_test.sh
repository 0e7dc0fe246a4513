#!/usr/bin/env bash
# corvchk-report from the outside: the console's output piped in, for a
# passing run, a wrong code and a run that stops without a code; the JUnit
# file checked against the JUnit schema, the JSON file read with jq, the TAP
# plan; exit statuses, usage errors and the files it cannot read or write.
#   report_files_test.sh CORVCHK CORVCHK_REPORT SCRIPTED_LIB_DIR SOURCE_DIR
set -uo pipefail
corvchk=$1 report=$2 scripted=$3 source_dir=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvchk-report.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source "$source_dir/tests/checks.sh"
schema=$source_dir/tests/report/junit.xsd
mkdir -p "$scratch/files"

# run NAME SCENARIO [REPORT_OPTION...]: the console over the scripted
# library, piped into the report; `out`, `err` and `status` are the report's.
run() {
  local name=$1 scenario=$2
  shift 2
  printf 'files %s\n%b\n' "$scratch/files" "$scenario" >"$scratch/scenario"
  out=$(LD_LIBRARY_PATH=$scripted CORVSCRIPT_SCENARIO=$scratch/scenario "$corvchk" DISK 4711 |
        "$report" --junit "$scratch/$name.xml" --json "$scratch/$name.json" "$@" 2>"$scratch/err")
  status=$?
  err=$(cat "$scratch/err")
}
valid_junit() { xmllint --noout --schema "$schema" "$1" 2>&1; }
xml_count() { xmllint --xpath "$2" "$1" 2>/dev/null; }
json_is() { jq -e "$2" "$1" >/dev/null; }

run pass "profile long"
check "a passing run: exit 0" test "$status" = 0
check "a passing run: the count" test "$out" = "30 of 30 steps passed (device DISK, long-key profile)"
check "a passing run: a valid JUnit file" valid_junit "$scratch/pass.xml"
check "a passing run: 30 test cases, none failed" \
  test "$(xml_count "$scratch/pass.xml" 'count(//testcase)') $(xml_count "$scratch/pass.xml" 'count(//failure|//error|//skipped)')" = "30 0"
check "a passing run: the JSON says passed" json_is "$scratch/pass.json" '.result == "passed" and .passed == 30 and .total == 30 and .stop == null'

run wrong "V_CODE code=6"
check "a wrong code: exit 1" test "$status" = 1
check "a wrong code: the stop" test "$(head -n 1 <<<"$out")" = "stopped at TEST02: V_CODE answered 6, wrong code"
check "a wrong code: a valid JUnit file" valid_junit "$scratch/wrong.xml"
check "a wrong code: one failure, the rest skipped" \
  test "$(xml_count "$scratch/wrong.xml" 'count(//failure)') $(xml_count "$scratch/wrong.xml" 'count(//skipped)')" = "1 18"
check "a wrong code: the failure's message" \
  test "$(xml_count "$scratch/wrong.xml" 'string(//failure/@message)')" = "V_CODE answered 6, wrong code"
check "a wrong code: the JSON's step" \
  json_is "$scratch/wrong.json" '.steps[2] | .tag == "TEST02" and .code == 6 and .code_name == "CORVSEC_WRONG_CODE" and .result == "failed"'

run stopped "D_SIGN#2 code=6" --tap
check "a stopped run: exit 1" test "$status" = 1
check "a stopped run: TAP's plan" test "$(sed -n 2p <<<"$out")" = "1..21"
check "a stopped run: TAP says where" grep -qx "not ok 10 - TEST07 sign and decipher under key 1 (D_SIGN, D_CPDECIPH): no line: D_SIGN or D_CPDECIPH left a non-zero code, which the console does not print" <<<"$out"
check "a stopped run: TAP skips the rest" test "$(grep -c '# SKIP not run' <<<"$out")" = 11
check "a stopped run: a valid JUnit file" valid_junit "$scratch/stopped.xml"
check "a stopped run: the JSON's stop" json_is "$scratch/stopped.json" '.stop | startswith("stopped at TEST07: ")'

out=$(echo "Segmentation fault" | "$report" --junit "$scratch/none.xml" --json "$scratch/none.json" 2>&1)
status=$?
check "not a console run: exit 2" test "$status" = 2
check "not a console run: says so" test "$out" = "not a console run: line 1 is not the console's banner: \"Segmentation fault\""
check "not a console run: a valid JUnit file with the error" valid_junit "$scratch/none.xml"
check "not a console run: the JSON says so" json_is "$scratch/none.json" '.console_run == false'

LD_LIBRARY_PATH=$scripted CORVSCRIPT_SCENARIO=$scratch/scenario "$corvchk" DISK 4711 >"$scratch/run.txt"
"$report" "$scratch/run.txt" >/dev/null
check "a saved run's file: read" test "$?" = 1
for bad in "--bogus" "--profile medium" "--junit" "$scratch/run.txt $scratch/run.txt"; do
  # shellcheck disable=SC2086
  "$report" $bad </dev/null >/dev/null 2>"$scratch/err"
  check "usage error '$bad': exit 2 with a message" test "$?:$(head -c 16 "$scratch/err")" = "2:corvchk-report: "
done
"$report" --junit "$scratch/no/such/folder/r.xml" "$scratch/run.txt" >/dev/null 2>"$scratch/err"
check "an unwritable report file: exit 2" test "$?" = 2
check "an unwritable report file: named, with the reason" \
  grep -qxF "corvchk-report: cannot write $scratch/no/such/folder/r.xml: No such file or directory" "$scratch/err"
"$report" "$scratch/missing.txt" >/dev/null 2>"$scratch/err"
check "an unreadable input: exit 2" test "$?" = 2
check "an unreadable input: named, with the reason" \
  grep -qxF "corvchk-report: cannot read $scratch/missing.txt: No such file or directory" "$scratch/err"
finish_checks
