# Shared by the shell tests (sourced): one line per check, and the closing
# line that sets the test's status.

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts a failure
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

finish_checks() {
  if [ "$failures" -eq 0 ]; then echo "all checks passed"; else echo "$failures checks failed"; fi
  [ "$failures" -eq 0 ]
}
