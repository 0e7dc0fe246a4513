#!/usr/bin/env bash
# The man pages as built: each renders without a warning (groff -man -ww),
# carries the project version, and covers what the tool itself offers:
# every command of corvsec-tool --help has its section in corvsec-tool(1),
# every option on a command's help lines is described there, and every
# completion code of corvsec-tool codes is in corvsec(3).
#   man_pages_test.sh MAN_DIR TOOL VERSION
set -uo pipefail
man_dir=$1 tool=$2 version=$3
source "$(dirname "$0")/../checks.sh"
renders_cleanly() {
  local warnings
  warnings=$(groff -man -ww -z "$1" 2>&1)
  [ -z "$warnings" ] || { echo "$warnings"; return 1; }
}
# The page as text, hyphens and all, without overstriking.
text_of() { groff -man -Tascii "$1" 2>/dev/null | col -b; }

for page in corvchk.1 corvchk-report.1 corvsec-tool.1 corvsec.3; do
  check "$page renders without warnings" renders_cleanly "$man_dir/$page"
  check "$page carries version $version" grep -qE "^\.TH .*\"[a-z]+ $version\"" "$man_dir/$page"
done

tool_page=$(text_of "$man_dir/corvsec-tool.1")
commands=$("$tool" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
check "corvsec-tool --help lists commands" test -n "$commands"
for command in $commands; do
  roff_name=${command//-/\\-}
  check "corvsec-tool(1) has a section on $command" grep -qxF ".SS $roff_name" "$man_dir/corvsec-tool.1"
  for option in $("$tool" help "$command" | sed -nE 's/^ +(-[a-z], )?(--[a-z][a-z-]*).*/\2/p'); do
    check "corvsec-tool(1) describes $command $option" grep -qF -- "$option" <<<"$tool_page"
  done
done

library_page=$(text_of "$man_dir/corvsec.3")
for name in $("$tool" codes | awk '{print $2}'); do
  check "corvsec(3) names $name" grep -qw -- "$name" <<<"$library_page"
done
for operation in OP_DEV D_INTRO V_CODE D_ALEA D_CHIF D_EXDEPOT; do
  check "corvsec(3) names $operation" grep -qw -- "$operation" <<<"$library_page"
done

finish_checks
