#include "store/disk_family.h"

#include "store/disk_device.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

bool is_disk(std::string_view device_name) { return device_name == kDiskDeviceName; }

Code open_disk(std::string_view, const files::Locations &where, std::unique_ptr<device::Device> &out) {
    std::unique_ptr<DiskDevice> disk;
    CORVSEC_TRY(DiskDevice::open(where.store_folder, disk));
    out = std::move(disk);
    return Code::ok;
}

// The store folder (every file in it, the lock included) and the escrow key
// files beside it: the store's default "<store>.escrow.pem" and any other
// "*.escrow.pem" there, since the name a store was made with is not recorded.
void protect_store(const files::Locations &where, files::ProtectedPlaces &places) {
    fs::path store = where.store_folder.lexically_normal();
    if (!store.has_filename()) store = store.parent_path();
    if (store.empty()) return;
    places.folders.push_back(store);
    places.patterns.push_back({store.parent_path().empty() ? fs::path(".") : store.parent_path(),
                               files::kEscrowKeySuffix});
}

}  // namespace

const device::DeviceFamily &disk_family() {
    static const device::DeviceFamily family{"DISK", is_disk, open_disk, protect_store};
    return family;
}

}  // namespace corvsec::store
