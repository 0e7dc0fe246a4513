// corvsec-tool check: everything that would make a self-test of a device
// stop, found before the run: the store missing, unreadable, unwritable, not
// the caller's or not a folder, damaged, busy or blocked;
// the drives folder, where the console's files go, not writable; a devices
// file entry whose module does not load, whose token is absent, locked or
// not provisioned. Asks for no code and changes nothing but creating the
// drive folder, as the run itself would.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <system_error>

#include "files/files.h"
#include "files/locations.h"
#include "library_probe.h"
#include "store/store_admin.h"
#include "store_access.h"
#include "tool_commands.h"
#include "token/pkcs11_uri.h"
#include "tool_support.h"
#include "tool_token.h"

namespace corvsec::tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCheckHelp =
    "Usage: corvsec-tool check [-s DIR]\n"
    "       corvsec-tool check -d NAME\n\n"
    "Tells, before a run of corvchk, everything that would make its self-test stop,\n"
    "one line each: for DISK (the default), a store that is missing, damaged, busy or\n"
    "blocked; for a token device, an entry of the devices file that is missing or\n"
    "malformed, a module that does not load, a token that is absent, locked, not\n"
    "provisioned or lacks a mechanism; for both, a drives folder the console cannot\n"
    "write its files (c:\\T1.OUT, c:\\T2.OUT) to. Warnings (a last try, a test-cost\n"
    "store) do not stop a run. Ends with a summary line. Asks for no code.\n\n"
    "Exit status: 0 when nothing would stop the run, 1 when something would.\n\n"
    "  -s, --store DIR     the store folder (default: $CORVSEC_STORE, else the user's data folder)\n"
    "  -d, --device NAME   a token device: a name in the devices file, or a PKCS#11\n"
    "                      URI (pkcs11:token=LABEL?module-name=MODULE; see --help)\n"
    "  --devices FILE      the devices file NAME is in (default: see 'devices --help')\n";

// The console's own files: the first drive-letter path it writes.
constexpr std::string_view kConsoleFile = "c:\\T1.OUT";

class Findings {
public:
    void ok(const std::string &what) { std::cout << "ok: " << what << '\n'; }
    void warning(const std::string &what) { std::cout << "warning: " << what << '\n'; }
    void problem(const std::string &what) {
        std::cout << "problem: " << what << '\n';
        ++problems_;
    }
    int finish(std::string_view device) const {
        if (problems_ == 0) {
            std::cout << "check: nothing would stop 'corvchk " << device << "'\n";
            return kExitOk;
        }
        std::cout << "check: " << problems_ << (problems_ == 1 ? " problem" : " problems") << " would stop 'corvchk "
                  << device << "'\n";
        return kExitFailed;
    }

    int problems() const { return problems_; }

private:
    int problems_ = 0;
};

// The device opened once more, through the shared library the console
// loads: a library other than the tool's own layers (LD_LIBRARY_PATH, an
// older install) shows here. `store` is the store folder to name for DISK.
void check_library(const std::string &device, const fs::path &store, Findings &findings) {
    if (!store.empty()) ::setenv("CORVSEC_STORE", store.c_str(), 1);
    const LibraryProbe probe = probe_library(device);
    const std::string library = "the library the console loads (" + (probe.library.empty() ? "libcorvsec.so.2" : probe.library) + ")";
    if (probe.code != Code::ok) {
        findings.problem(library + " cannot open " + device + ": " + code_text(probe.code));
        return;
    }
    findings.ok(library + " opens " + device + ": " + (probe.profile == 1 ? "short" : "long") + "-key profile" +
                (probe.tries_left >= 0 ? ", " + std::to_string(probe.tries_left) + " tries left" : ""));
}

// Why `folder` cannot take a new file, as the system tells it.
std::string folder_fault(const fs::path &folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error))
        if (Code code = files::make_private_folders(folder); code != Code::ok) return code_text(code);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "cannot write a file there";
}

void check_drives(Findings &findings) {
    files::ResolvedPath target;
    if (files::resolve_path(kConsoleFile, target) != Code::ok) {
        findings.problem("the drives folder cannot be found");
        return;
    }
    const fs::path folder = target.path.parent_path();
    // The library's own writer, as the run uses it; nothing is committed.
    files::AtomicWriter writer;
    if (files::AtomicWriter::create(target, nullptr, writer) == Code::ok) {
        findings.ok("drives folder " + folder.string() + " is writable");
        return;
    }
    findings.problem("the console cannot write its files to the drives folder " + folder.string() + " (" +
                     folder_fault(folder) + "): the run would stop after DES01; set CORVSEC_DRIVES to a folder "
                     "you can write");
}

// Who else can write the drives folder, where the console's files go.
void check_drives_writers(Findings &findings) {
    files::ResolvedPath target;
    if (files::resolve_path(kConsoleFile, target) != Code::ok) return;
    for (const fs::path &folder : {target.path.parent_path(), target.path.parent_path().parent_path()}) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0) continue;
        if (const std::string writers = writers_besides_owner(status.st_mode); !writers.empty())
            findings.warning("the drives folder " + folder.string() + " can be written by " + writers +
                             ": they could replace the console's files between its steps");
    }
}

// The log a run would write: a CORVSEC_LOG the library cannot append to logs
// nothing, silently, so the check says so.
void check_log(Findings &findings) {
    const char *log = std::getenv("CORVSEC_LOG");
    if (log == nullptr || *log == '\0') return;
    if (const std::string fault = log_fault(log); !fault.empty())
        findings.warning("CORVSEC_LOG names a file the library cannot write (" + fault + "): nothing would be logged");
    else
        findings.ok(std::string("CORVSEC_LOG: each operation of the run is logged to ") + log);
}

void check_store(const fs::path &dir, Findings &findings) {
    // What the system tells first: a store the run could not read or write
    // is never reported as missing.
    const StoreAccess access = examine_store(dir);
    for (const std::string &warning : access.warnings) findings.warning(warning);
    if (!access.problems.empty()) {
        for (const std::string &problem : access.problems) findings.problem(problem);
        return;
    }
    store::StoreStatus status;
    Code code = store::read_store_status(dir, status);
    store::CounterState counter = store::CounterState::whole;
    if (code != Code::ok && store::read_counter_state(dir, counter) == Code::ok &&
        counter != store::CounterState::whole) {
        const char *what = counter == store::CounterState::missing ? "missing"
                           : counter == store::CounterState::foreign ? "another store's"
                                                                     : "damaged";
        findings.problem("the try counter tries.dat of the key store in " + dir.string() + " is " + what +
                         ": run 'corvsec-tool unblock' with the administrator code to write it anew");
        return;
    }
    if (code == Code::store_missing) {
        findings.problem("no key store in " + dir.string() + ": " + code_text(code) +
                         "; create one with 'corvsec-tool init' or set CORVSEC_STORE");
        return;
    }
    if (code != Code::ok) {
        findings.problem("the key store in " + dir.string() + " cannot be used: " + code_text(code));
        return;
    }
    if (status.blocked) {
        findings.problem("the key store in " + dir.string() +
                         " is blocked after too many wrong codes: run 'corvsec-tool unblock'");
        return;
    }
    findings.ok("key store " + dir.string() + ": " + (status.profile == store::Profile::short_key ? "short" : "long") +
                "-key profile, " + std::to_string(status.tries_left) + " tries left");
    if (status.tries_left == 1) findings.warning("one try left: a wrong code blocks the store");
    if (status.access_cost == store::kTestKdfCost)
        findings.warning("the store was made with --kdf-cost test: its codes are cheap to guess");
}

void check_device(const std::string &name, Findings &findings) {
    token::DeviceEntry entry;
    if (!device_entry_named(name, entry)) {
        findings.problem(token::is_pkcs11_uri(name)
                             ? "the PKCS#11 URI '" + name + "' names no device"
                             : "no usable entry '" + name + "' in the devices file " +
                                   files::locations().devices_file.string());
        return;
    }
    token::TokenReport report;
    if (Code code = token::inspect_token(entry, report); code != Code::ok) {
        findings.problem("the device '" + name + "' does not load: module " + module_text(entry, report) +
                         ", token " + token_text(entry) + ": " + failure_text(code, report));
        return;
    }
    if (report.pin_locked) {
        findings.problem("the user PIN of the token of '" + name + "' is locked: unlock it with the token's own tool");
        return;
    }
    if (report.provisioned != Code::ok && report.provisioned != Code::code_not_presented) {
        findings.problem("the token of '" + name + "' is not a provisioned device (provisioned: " +
                         provisioned_text(report) + (report.failure.empty() ? "" : "; " + report.failure) +
                         "; its objects would be " + report.form + ", profiles it can take: " +
                         list_text(report.profiles) + "): run 'corvsec-tool init --device " + name + "'");
        return;
    }
    if (!report.missing_mechanisms.empty()) {
        findings.problem("the token of '" + name + "' lacks mechanisms the run needs: " + missing_text(report));
        return;
    }
    findings.ok("device " + name + ": token '" + report.label + "', " + report_profile_text(report) + ", " +
                report.form);
    if (report.provisioned == Code::code_not_presented)
        findings.warning("the device's objects are private: they are read and checked at V_CODE, so L_ACCR, "
                         "D_ACCR and L_CLESEQ answer 8 before it");
    if (report.pin_final_try) findings.warning("the token allows one more try of its user PIN");
    else if (report.pin_count_low) findings.warning("the token has counted wrong user PINs");
}

}  // namespace

int run_check(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "check", {"store", "device"}, kCheckHelp, options))
        return *done;
    auto device = options.value("device");
    if (device && options.value("store")) return usage_error("check", "--store and --device exclude each other");
    if (device && *device == "DISK") return usage_error("check", "DISK is the key store: use --store");
    Findings findings;
    if (device) check_device(*device, findings);
    else check_store(store_dir_option(options), findings);
    if (findings.problems() == 0) check_library(device.value_or("DISK"), device ? "" : store_dir_option(options), findings);
    check_drives(findings);
    check_drives_writers(findings);
    check_log(findings);
    return findings.finish(device.value_or("DISK"));
}

}  // namespace corvsec::tool
