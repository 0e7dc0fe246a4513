#include "api/protected_places.h"

#include "store/key_store.h"
#include "token/devices_file.h"

namespace corvsec::api {

namespace fs = std::filesystem;

files::ProtectedPlaces protected_places() {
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

}  // namespace corvsec::api
