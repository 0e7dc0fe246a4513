// A PKCS#11 token as a corvsec device.
#pragma once

#include <memory>
#include <string_view>

#include "device/device.h"
#include "token/devices_file.h"

namespace corvsec::token {

// Opens the device the devices file names `name`: unknown_device when no
// entry has it; devices_file_invalid, module_not_loaded, module_incomplete,
// token_absent, not_provisioned or store_corrupt when it cannot be opened.
Code open_named_device(std::string_view name, std::unique_ptr<device::Device> &out);
Code open_token_device(const DeviceEntry &entry, std::unique_ptr<device::Device> &out);

}  // namespace corvsec::token
