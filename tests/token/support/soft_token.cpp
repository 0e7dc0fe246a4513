/*
 * Builds one test's token in a temporary folder and points the process environment at it, so that
 * the library in this process and the commands started from it use that token and not the user's
 * own. The constructor lays out folders and settings, has softhsm2-util create the token and then
 * writes the devices file. Provisioning is a separate, later step, which lets a test open a token
 * that exists but has not been provisioned.
 */
#include "support/soft_token.h"

#include <cstdlib>
#include <stdexcept>

#include "token/token_admin.h"

namespace corvsec::support {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path &path) { return "'" + path.string() + "'"; }

}  // namespace

// When the tool is not installed the shell exits with 127, so a nonzero result counts as not
// available.
bool soft_tokens_available() {
    return std::system("softhsm2-util --version >/dev/null 2>&1") == 0;
}

SoftToken::SoftToken(const std::string &module) : module_(module) {
    const fs::path conf = root() / "softhsm2.conf";
    fs::create_directories(root() / "tokens");
    fs::create_directories(drives());
    write_text(conf, "directories.tokendir = " + (root() / "tokens").string() +
                         "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    // Set before softhsm2-util runs, because the child inherits it; otherwise the tool would
    // create the token in the user's configured store.
    environment_.set("SOFTHSM2_CONF", conf.string());
    environment_.set("CORVSEC_DEVICES", devices_file().string());
    environment_.set("CORVSEC_DRIVES", drives().string());
    environment_.set("CORVSEC_LOG", std::nullopt);
    environment_.set("XDG_DATA_HOME", (root() / "data").string());
    const std::string command = "softhsm2-util --init-token --free --label " + std::string(kTokenLabel) +
                                " --pin " + kUserPin + " --so-pin " + kSoPin + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("softhsm2-util failed");
    write_devices("[" + std::string(kDeviceName) + "]\nmodule = " + module_ + "\ntoken = " + kTokenLabel +
                  "\n");
}

void SoftToken::write_devices(const std::string &text) const { write_text(devices_file(), text); }

int SoftToken::provision(device::Profile profile, std::string &detail, const std::string &module) {
    token::ProvisionOptions options;
    // Provisioning goes through SoftHSM itself unless told otherwise,
    // whatever the entry names, so that a fault-injecting module does not
    // get in the way.
    options.entry.name = kDeviceName;
    options.entry.module = module;
    options.entry.label = kTokenLabel;
    options.profile = profile;
    options.user_pin = secret(kUserPin);
    options.admin_code = secret(kAdminCode);
    options.escrow_key_file = escrow_key_file();
    return static_cast<int>(token::provision_token(options, detail));
}

std::string SoftToken::environment_prefix() const {
    return "SOFTHSM2_CONF=" + quoted(root() / "softhsm2.conf") +
           " CORVSEC_DEVICES=" + quoted(devices_file()) + " CORVSEC_DRIVES=" + quoted(drives());
}

}  // namespace corvsec::support
