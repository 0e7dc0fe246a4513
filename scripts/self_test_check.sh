# self_test_passed OUTPUT PROFILE: whether a corvchk run's output shows every
# step passed for the profile (long or short): the profile's last step line
# is present and no code line, the version line aside, shows anything but 0.
# Sourced by the demos and the package test.
self_test_passed() {
  local output=$1 last_line="3DES02: MEMORY/MEMORY OK"
  [ "$2" = short ] && last_line="SEAL01: is  OK"
  grep -aqxF "$last_line" <<<"$output" && grep -aqxF "End of Corvane V2.1 Tests" <<<"$output" &&
    ! grep -av GET_VER <<<"$output" | grep -aqE '=[ ]*[1-9][0-9]* $'
}

# same_lines_as_disk DISK_OUTPUT OUTPUT NAME: whether a run against device
# NAME printed, line for line, what a run against DISK printed, the device
# name on the OP_DEV line aside; prints the lines that differ otherwise.
same_lines_as_disk() {
  diff -a <(printf '%s\n' "$1") <(printf '%s\n' "$2" | sed "s/^TEST00: OP_DEV $3 /TEST00: OP_DEV DISK /") >&2
}
