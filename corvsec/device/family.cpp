/*
 * Walks the given families in order: opening stops at the first that matches the name, while
 * protection gathers the places of all of them into one set.
 */
#include "device/family.h"

namespace corvsec::device {

Code open_device(std::span<const DeviceFamily> families, std::string_view device_name,
                 const files::Locations &where, std::unique_ptr<Device> &out) {
    for (const DeviceFamily &family : families) {
        if (!family.matches(device_name)) continue;
        std::unique_ptr<Device> opened;
        // A family that matches but fails to open ends the search with its error; later families
        // are not tried.
        CORVSEC_TRY(family.open(device_name, where, opened));
        if (!opened) return Code::internal_error;
        out = std::move(opened);
        return Code::ok;
    }
    return Code::unknown_device;
}

files::ProtectedPlaces protected_places(std::span<const DeviceFamily> families, const files::Locations &where) {
    files::ProtectedPlaces places;
    for (const DeviceFamily &family : families) family.protect(where, places);
    return places;
}

}  // namespace corvsec::device
