#include "api/protected_places.h"

#include <cstdlib>
#include <string>

#include "store/key_store.h"
#include "token/devices_file.h"

namespace corvsec::api {
namespace {

namespace fs = std::filesystem;

files::ProtectedPlaces places_now() {
    constexpr char kEscrowSuffix[] = ".escrow.pem";
    files::ProtectedPlaces places;
    fs::path store = store::default_store_dir().lexically_normal();
    if (!store.has_filename()) store = store.parent_path();
    if (!store.empty()) {
        places.folders.push_back(store);
        places.patterns.push_back({store.parent_path().empty() ? fs::path(".") : store.parent_path(), kEscrowSuffix});
    }
    if (const fs::path data = files::user_data_dir(); !data.empty()) places.patterns.push_back({data, kEscrowSuffix});
    if (const fs::path devices = token::devices_file_path(); !devices.empty()) places.files.push_back(devices);
    return places;
}

// The environment the places are worked out from. With an absolute HOME
// they follow from these variables alone; without one they come from the
// account database or a temporary folder whose state can change, and are
// worked out anew at each call.
constexpr const char *kVariables[] = {"CORVSEC_STORE", "XDG_DATA_HOME", "HOME", "CORVSEC_DEVICES", "XDG_CONFIG_HOME"};
constexpr std::size_t kHome = 2;

struct Environment {
    bool set[std::size(kVariables)] = {};
    std::string value[std::size(kVariables)];

    static Environment now() {
        Environment environment;
        for (std::size_t i = 0; i < std::size(kVariables); ++i)
            if (const char *value = std::getenv(kVariables[i]); value != nullptr) {
                environment.set[i] = true;
                environment.value[i] = value;
            }
        return environment;
    }

    bool same_as_now() const {
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            const char *value = std::getenv(kVariables[i]);
            if ((value != nullptr) != set[i] || (value != nullptr && this->value[i] != value)) return false;
        }
        return true;
    }

    bool settles_places() const {
        const std::string &home = value[kHome];
        return set[kHome] && home.size() > 1 && home[0] == '/' && home.find_first_not_of('/') != std::string::npos;
    }
};

}  // namespace

const files::ProtectedPlaces &protected_places() {
    // Per thread, so that no call waits for another; worked out again
    // whenever a variable it follows from has changed.
    thread_local Environment seen;
    thread_local files::ProtectedPlaces places;
    thread_local bool known = false;
    if (!known || !seen.settles_places() || !seen.same_as_now()) {
        seen = Environment::now();
        places = places_now();
        known = true;
    }
    return places;
}

}  // namespace corvsec::api
