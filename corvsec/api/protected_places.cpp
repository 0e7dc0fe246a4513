#include "api/protected_places.h"

#include "api/device_session.h"
#include "device/family.h"
#include "files/locations.h"

namespace corvsec::api {

files::ProtectedPlaces protected_places() {
    // Built at each call: the store's record of its escrow key file is read
    // as it stands now.
    files::ProtectedPlaces places = device::protected_places(device::device_families(), files::locations());
    DeviceSession::process().protect(places);
    return places;
}

}  // namespace corvsec::api
