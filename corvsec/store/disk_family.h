// The DISK device as a device family: the one device named "DISK", the key
// store in the store folder.
#pragma once

#include "device/family.h"

namespace corvsec::store {

inline constexpr std::string_view kDiskDeviceName = "DISK";

const device::DeviceFamily &disk_family();

}  // namespace corvsec::store
