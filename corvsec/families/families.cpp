// The device families of the library, registered here and nowhere else: a
// new family is one more entry. DISK comes first; tokens take every other
// name.
#include "corvsec.h"
#include "device/family.h"
#include "store/disk_family.h"
#include "token/token_family.h"

namespace corvsec::device {

// The name the C interface documents for the key store.
static_assert(store::kDiskDeviceName == CORVSEC_DEVICE_NAME);

std::span<const DeviceFamily> device_families() {
    static const DeviceFamily families[] = {store::disk_family(), token::token_family()};
    return families;
}

}  // namespace corvsec::device
