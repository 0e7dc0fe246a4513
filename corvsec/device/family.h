// Device families: each kind of keeper of device keys (the DISK key store,
// PKCS#11 tokens) tells the interface layer which names are its devices, how
// to open one, and which places its files lie in, so that no file operand
// reaches them. The families compiled into the library are registered in one
// place (families/), the only code that knows them all; the interface layer
// knows only this seam.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/code.h"
#include "device/device.h"
#include "files/files.h"
#include "files/locations.h"

namespace corvsec::device {

struct DeviceFamily {
    const char *name;  // for messages: "DISK", "token"
    // True when `device_name` is a device of this family.
    bool (*matches)(std::string_view device_name);
    // Opens the device `device_name`, which this family matches, at the
    // places `where` names.
    Code (*open)(std::string_view device_name, const files::Locations &where, std::unique_ptr<Device> &out);
    // Adds to `places` where this family's files lie at the places `where` names.
    void (*protect)(const files::Locations &where, files::ProtectedPlaces &places);
};

// Every family of the library, in the order a name is matched.
std::span<const DeviceFamily> device_families();

// Opens `device_name` with the first family of `families` that matches it;
// unknown_device when none does.
Code open_device(std::span<const DeviceFamily> families, std::string_view device_name,
                 const files::Locations &where, std::unique_ptr<Device> &out);
// The places every family of `families` protects at `where`.
files::ProtectedPlaces protected_places(std::span<const DeviceFamily> families, const files::Locations &where);

}  // namespace corvsec::device
