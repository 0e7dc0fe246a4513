#include "api/protected_places.h"

#include "device/family.h"
#include "files/locations.h"

namespace corvsec::api {

const files::ProtectedPlaces &protected_places() {
    // Per thread, so that no call waits for another; built again whenever
    // the locations were worked out anew.
    thread_local std::uint64_t built_from = 0;
    thread_local files::ProtectedPlaces places;
    const files::Locations &where = files::locations();
    if (where.generation != built_from) {
        places = device::protected_places(device::device_families(), where);
        built_from = where.generation;
    }
    return places;
}

}  // namespace corvsec::api
