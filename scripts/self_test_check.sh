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
