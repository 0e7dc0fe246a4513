// Key stores made for tests: the options of a store at the low KDF cost, so
// that creating one and presenting its codes stay quick. For the programs
// that link the store layer.
#pragma once

#include <filesystem>
#include <string_view>

#include "store/disk_device.h"
#include "store/store_admin.h"
#include "support/test_support.h"

namespace corvsec::support {

// A store in `dir` with its escrow key in `escrow_key_file`, of `profile`,
// with these codes, at kTestKdfCost.
inline store::CreateOptions test_store_options(const std::filesystem::path &dir,
                                               const std::filesystem::path &escrow_key_file,
                                               store::Profile profile, std::string_view access_code,
                                               std::string_view admin_code) {
    store::CreateOptions options;
    options.dir = dir;
    options.profile = profile;
    options.access_code = secret(access_code);
    options.admin_code = secret(admin_code);
    options.escrow_key_file = escrow_key_file;
    options.kdf_cost = store::kTestKdfCost;
    return options;
}

}  // namespace corvsec::support
