#include "api/protected_places.h"

#include "api/device_session.h"
#include "device/family.h"
#include "files/locations.h"

namespace corvsec::api {

files::ProtectedPlaces protected_places() {
    // The places named by the environment, per thread, so that no call waits
    // for another; built again whenever the locations were worked out anew.
    thread_local std::uint64_t built_from = 0;
    thread_local files::ProtectedPlaces named;
    const files::Locations &where = files::locations();
    if (where.generation != built_from) {
        named = device::protected_places(device::device_families(), where);
        built_from = where.generation;
    }
    files::ProtectedPlaces places;
    places.folders = named.folders;
    places.files = named.files;
    places.patterns = named.patterns;
    DeviceSession::process().protect(places);
    return places;
}

}  // namespace corvsec::api
