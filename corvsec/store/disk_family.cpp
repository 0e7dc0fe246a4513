#include "store/disk_family.h"

#include <fcntl.h>

#include "store/disk_device.h"
#include "store/store_files.h"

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

// The store folder (every file in it, the lock included), the escrow key file
// the store records, and the escrow key files beside it: the store's default "<store>.escrow.pem" and any other
// "*.escrow.pem" beside the folder, both beside the folder the kernel reaches
// ("<store>/..", links resolved) and beside the name the path gives. The
// path is never normalized by hand: "a/link/../store" is where the kernel
// takes it, not "a/store".
void protect_store(const files::Locations &where, files::ProtectedPlaces &places) {
    const fs::path &store = where.store_folder;
    if (store.empty()) return;
    places.folders.push_back(store);
    places.files.push_back(files::store_escrow_key_file(store));
    places.patterns.push_back({store / "..", files::kEscrowKeySuffix});
    fs::path named = store;
    if (!named.has_filename()) named = named.parent_path();
    places.patterns.push_back({named.parent_path().empty() ? fs::path(".") : named.parent_path(),
                               files::kEscrowKeySuffix});
    // And the escrow key file the store records, wherever it lies.
    const Descriptor folder(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const fs::path recorded = folder.valid() ? recorded_escrow_path(folder.get()) : fs::path();
    if (!recorded.empty()) places.files.push_back(recorded);
}

}  // namespace

const device::DeviceFamily &disk_family() {
    static const device::DeviceFamily family{"DISK", is_disk, open_disk, protect_store};
    return family;
}

}  // namespace corvsec::store
