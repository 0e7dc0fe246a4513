// Key stores made for tests, for the programs that link the store layer: the
// options of a store at the low KDF cost, so that creating one and
// presenting its codes stay quick, and DiskStore, the one fixture that gives
// a test a DISK device of its own.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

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

inline constexpr std::string_view kStoreAccessCode = "1234";
inline constexpr std::string_view kStoreAdminCode = "admin-5678";

// A DISK device for one test, in a temporary folder of its own:
//   root()/store             the store, at kTestKdfCost
//   root()/store.escrow.pem  its escrow key file
//   root()/drives/           the drives folder, empty
// The store is a copy of a pristine one made once per program for its
// profile and codes (making one generates five key pairs), so every
// DiskStore of the same profile and codes is the same store, identifier and
// all. Throws when the store cannot be made, so that no test runs without it.
class DiskStore {
public:
    explicit DiskStore(std::string_view prefix, store::Profile profile = store::Profile::short_key,
                       std::string_view access_code = kStoreAccessCode,
                       std::string_view admin_code = kStoreAdminCode)
        : folder_(prefix) {
        namespace fs = std::filesystem;
        const fs::path &made = pristine(profile, access_code, admin_code);
        fs::copy(made / "store", store(), fs::copy_options::recursive);
        fs::copy_file(made / "store.escrow.pem", escrow_key_file());
        // The copy records its own escrow key file, as its init would have.
        if (fs::exists(store() / "escrow.path")) write_text(store() / "escrow.path", escrow_key_file().string() + "\n");
        fs::create_directories(drives());
    }

    const std::filesystem::path &root() const { return folder_.path(); }
    std::filesystem::path store() const { return root() / "store"; }
    std::filesystem::path escrow_key_file() const { return root() / "store.escrow.pem"; }
    std::filesystem::path drives() const { return root() / "drives"; }

    // Points the library at this store and drives folder for as long as
    // `environment` lives (point_library_at).
    void point_library(ScopedEnvironment &environment) const { point_library_at(environment, drives(), store()); }

    // The folder holding the pristine store ("store") and escrow key file
    // ("store.escrow.pem") that DiskStores of this profile and codes copy.
    static const std::filesystem::path &pristine(store::Profile profile, std::string_view access_code = kStoreAccessCode,
                                                 std::string_view admin_code = kStoreAdminCode) {
        static const TempFolder root("corvsec_pristine");
        static std::map<std::tuple<store::Profile, std::string, std::string>, std::filesystem::path> made;
        const auto key = std::make_tuple(profile, std::string(access_code), std::string(admin_code));
        if (auto found = made.find(key); found != made.end()) return found->second;
        const std::filesystem::path folder = root.path() / std::to_string(made.size());
        std::filesystem::create_directories(folder);
        if (store::create_store(test_store_options(folder / "store", folder / "store.escrow.pem", profile, access_code,
                                                   admin_code)) != Code::ok)
            throw std::runtime_error("cannot make a test store");
        return made.emplace(key, folder).first->second;
    }

private:
    TempFolder folder_;
};

}  // namespace corvsec::support
