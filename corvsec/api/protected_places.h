// The places no file operand of the C interface may reach.
#pragma once

#include "files/files.h"

namespace corvsec::api {

// What every device family protects (device/family.h) at the places the
// environment names at the time of the call (files/locations.h): the DISK
// store's folder and the escrow key files beside it, the tokens' default
// escrow key files in the data folder, the devices file; and what the open
// device protects as it opened them, wherever the environment points now.
files::ProtectedPlaces protected_places();

}  // namespace corvsec::api
