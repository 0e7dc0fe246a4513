#include "files/locations.h"

#include <cstdlib>
#include <iterator>
#include <string>

#include "files/files.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

bool is_filesystem_root(const fs::path &path) { return path.has_root_directory() && path.relative_path().empty(); }

// The variable's value as a folder the library may use, or empty.
fs::path folder_variable(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    fs::path path(value);
    return is_filesystem_root(path) ? fs::path() : path;
}

Locations locations_now(std::uint64_t generation) {
    Locations now;
    now.generation = generation;
    now.data_folder = user_data_dir();
    now.drives = folder_variable("CORVSEC_DRIVES");
    if (now.drives.empty() && !now.data_folder.empty()) now.drives = now.data_folder / "drives";
    now.store_folder = folder_variable("CORVSEC_STORE");
    if (now.store_folder.empty() && !now.data_folder.empty()) now.store_folder = now.data_folder / "store";
    if (const char *devices = std::getenv("CORVSEC_DEVICES"); devices != nullptr && *devices != '\0')
        now.devices_file = devices;
    else if (const fs::path config = user_config_home(); !config.empty())
        now.devices_file = config / "corvsec" / "devices.conf";
    return now;
}

constexpr const char *kVariables[] = {"CORVSEC_STORE", "CORVSEC_DRIVES", "CORVSEC_DEVICES",
                                      "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"};
constexpr std::size_t kHome = std::size(kVariables) - 1;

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

    // With an absolute HOME the places follow from these variables alone.
    bool settles_places() const {
        const std::string &home = value[kHome];
        return set[kHome] && home.size() > 1 && home[0] == '/' && home.find_first_not_of('/') != std::string::npos;
    }
};

}  // namespace

const Locations &locations() {
    thread_local Environment seen;
    thread_local Locations places;
    thread_local bool known = false;
    if (!known || !seen.settles_places() || !seen.same_as_now()) {
        seen = Environment::now();
        places = locations_now(places.generation + 1);
        known = true;
    }
    return places;
}

fs::path store_escrow_key_file(const fs::path &store_folder) {
    fs::path folder = store_folder.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.string() + kEscrowKeySuffix;
}

fs::path device_escrow_key_file(const Locations &locations, std::string_view device_name) {
    if (locations.data_folder.empty()) return {};
    return locations.data_folder / (std::string(device_name) + kEscrowKeySuffix);
}

}  // namespace corvsec::files
