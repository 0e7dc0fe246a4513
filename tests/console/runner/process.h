// Runs a program as a child process with no standard input and captures its
// standard output and standard error: fork and execve on Linux,
// CreateProcess on Windows.
#ifndef CORVCHK_TESTS_CONSOLE_PROCESS_H
#define CORVCHK_TESTS_CONSOLE_PROCESS_H

#include <string>
#include <vector>

struct ProcessResult {
    bool exited = false;  // false: ended by a signal (see signal), killed, or never started
    // Linux: 0 to 255. Windows: the exit code as a signed number (-1 stays -1).
    int exit_status = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// `environment` is the child's whole environment ("NAME=value" entries);
// `work_dir` its current directory; `capture_dir` receives the files that
// catch its two output streams. The child is killed after `time_limit` seconds.
ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &environment,
                          const std::string &work_dir, const std::string &capture_dir,
                          unsigned time_limit = 30);

#endif
