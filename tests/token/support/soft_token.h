// A throw-away SoftHSMv2 token for one test: its own configuration and token
// folder below a temporary folder (SOFTHSM2_CONF), a devices file naming it
// (CORVSEC_DEVICES), and provisioning through the library's token layer.
#pragma once

#include <filesystem>
#include <string>

#include "device/profile.h"
#include "support/test_support.h"

namespace corvsec::support {

inline constexpr char kTokenLabel[] = "corvsec-test";
inline constexpr char kUserPin[] = "1234";
inline constexpr char kSoPin[] = "5678";
inline constexpr char kAdminCode[] = "token-Admin-0815";
inline constexpr char kDeviceName[] = "CARD";

// True when softhsm2-util can be run; the tests that need a token skip
// without it.
bool soft_tokens_available();

class SoftToken {
public:
    // Initializes an empty token labelled kTokenLabel with kUserPin and
    // kSoPin, and a devices file with the entry kDeviceName for it (module
    // `module`, a p11-kit name or a path). Throws when softhsm2-util fails.
    explicit SoftToken(const std::string &module = "softhsm2");

    // Provisions kDeviceName in `profile`, the escrow key in escrow_key_file(),
    // through `module` (SoftHSMv2 itself unless named). Returns the library's
    // code; `detail` gets the reason on failure.
    int provision(device::Profile profile, std::string &detail, const std::string &module = "softhsm2");

    const std::filesystem::path &root() const { return folder_.path(); }
    std::filesystem::path escrow_key_file() const { return root() / "escrow.pem"; }
    std::filesystem::path devices_file() const { return root() / "devices.conf"; }
    std::filesystem::path drives() const { return root() / "drives"; }
    // Rewrites the devices file with these contents.
    void write_devices(const std::string &text) const;
    // "SOFTHSM2_CONF=..." and "CORVSEC_DEVICES=..." for a child process.
    std::string environment_prefix() const;

private:
    TempFolder folder_{"corvsec_token"};
    ScopedEnvironment environment_;
    std::string module_;
};

}  // namespace corvsec::support
