// The device families of the library, registered here and nowhere else: a
// new family is one more entry. DISK comes first; tokens take every other
// name.
#include "device/family.h"
#include "store/disk_family.h"
#include "token/token_family.h"

namespace corvsec::device {

std::span<const DeviceFamily> device_families() {
    static const DeviceFamily families[] = {store::disk_family(), token::token_family()};
    return families;
}

}  // namespace corvsec::device
