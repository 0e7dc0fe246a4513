#include "runner/process.h"

#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef _WIN32

std::wstring widen(const std::string &text)
{
    if (text.empty())
        return L"";
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// One argument as the C runtime's command-line parser reads it back: quoted
// when empty or holding blanks or quotes, with the backslashes before a quote
// doubled.
void append_argument(std::wstring &line, const std::wstring &argument)
{
    if (!line.empty())
        line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

HANDLE inheritable_file(const std::string &path)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

#else

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> list;
    for (std::string &text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

#endif

}  // namespace

#ifdef _WIN32

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &environment,
                          const std::string &work_dir, const std::string &capture_dir,
                          unsigned time_limit)
{
    const std::wstring program_path = widen(program);
    std::wstring command_line;
    append_argument(command_line, program_path);
    for (const std::string &arg : args)
        append_argument(command_line, widen(arg));
    std::wstring environment_block;
    for (const std::string &entry : environment)
        environment_block += widen(entry) + L'\0';
    environment_block += L'\0';
    const std::string out_path = capture_dir + "/stdout";
    const std::string err_path = capture_dir + "/stderr";

    ProcessResult result;
    const HANDLE out = inheritable_file(out_path);
    const HANDLE err = inheritable_file(err_path);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        CloseHandle(out);
        CloseHandle(err);
        return result;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;  // no standard input
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program_path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                        environment_block.data(), widen(work_dir).c_str(), &startup, &process);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        return result;
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, time_limit * 1000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        result.exited = GetExitCodeProcess(process.hProcess, &code) != 0;
        result.exit_status = static_cast<int>(code);  // -1 stays -1
    } else {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hProcess);
    result.out = read_all(out_path);
    result.err = read_all(err_path);
    return result;
}

#else

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &environment,
                          const std::string &work_dir, const std::string &capture_dir,
                          unsigned time_limit)
{
    // Everything the child needs is prepared before fork: after it the child
    // only makes system calls.
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = environment;
    const std::vector<char *> argv = pointers(argv_texts);
    const std::vector<char *> envp = pointers(env_texts);
    const std::string out_path = capture_dir + "/stdout";
    const std::string err_path = capture_dir + "/stderr";

    ProcessResult result;
    const pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(work_dir.c_str()) != 0)
            _exit(126);
        close(out);
        close(err);
        close(0);
        alarm(time_limit);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    result.exited = WIFEXITED(status);
    result.exit_status = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = read_all(out_path);
    result.err = read_all(err_path);
    return result;
}

#endif
