// PKCS#11 tokens as a device family: every name the devices file gives an
// entry.
#pragma once

#include "device/family.h"

namespace corvsec::token {

const device::DeviceFamily &token_family();

}  // namespace corvsec::token
