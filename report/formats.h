// The forms a report takes: the summary for a person, TAP for a test
// harness, JUnit XML and JSON for a CI system or a fleet's collector.
#pragma once

#include <string>

#include "console_run.h"

namespace corvchk::report {

// "30 of 30 steps passed (device DISK, long-key profile)", or the stop and
// each failed step first, one a line.
std::string summary(const RunReport &report);
std::string tap(const RunReport &report);
std::string junit(const RunReport &report);
std::string json(const RunReport &report);

// A step's name in the reports: "TEST07 sign and decipher under key 1 (D_SIGN, D_CPDECIPH)".
std::string step_name(const Step &step);

}  // namespace corvchk::report
