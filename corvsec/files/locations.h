// Every place the library finds through the environment, worked out in one
// module: the data folder, the drives folder, the DISK store's folder, the
// devices file and where escrow key files are made by default.
//
// They are worked out once per change of the variables they follow from
// (CORVSEC_STORE, CORVSEC_DRIVES, CORVSEC_DEVICES, XDG_DATA_HOME,
// XDG_CONFIG_HOME, HOME), per thread, so that no call waits for another.
// Without an absolute HOME they come from the account database or a
// temporary folder whose state can change, and are worked out at each call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace corvsec::files {

// The name ending of every escrow key file the library makes by default.
inline constexpr char kEscrowKeySuffix[] = ".escrow.pem";

struct Locations {
    // Changes each time the places are worked out anew, so that what is
    // built from them can tell when to build it again.
    std::uint64_t generation = 0;
    // user_data_dir(); empty when there is no private one.
    std::filesystem::path data_folder;
    // CORVSEC_DRIVES when set and not a root, else data_folder/drives
    // (empty when data_folder is).
    std::filesystem::path drives;
    // CORVSEC_STORE when set and not a root, else data_folder/store (empty
    // when data_folder is): every store operation answers
    // folder_not_private for an empty folder.
    std::filesystem::path store_folder;
    // CORVSEC_DEVICES when set and not empty, else
    // user_config_home()/corvsec/devices.conf; empty without either.
    std::filesystem::path devices_file;
};

const Locations &locations();

// "<folder>.escrow.pem": where a store made in `folder` writes its escrow
// key by default, beside the folder.
std::filesystem::path store_escrow_key_file(const std::filesystem::path &store_folder);
// "<data folder>/NAME.escrow.pem": a token device's default escrow key file;
// empty without a private data folder.
std::filesystem::path device_escrow_key_file(const Locations &locations, std::string_view device_name);

}  // namespace corvsec::files
