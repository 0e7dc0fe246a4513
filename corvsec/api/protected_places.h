// The places no file operand of the C interface may reach.
#pragma once

#include "files/files.h"

namespace corvsec::api {

// The DISK store's folder (every file in it, the lock included) as
// CORVSEC_STORE or the default names it at the time of the call; the escrow
// key files beside it (the store's default "<store>.escrow.pem" and any other
// "*.escrow.pem" there: the name a store was made with is not recorded) and
// in the library's data folder (the tokens' default escrow key files); the
// devices file.
const files::ProtectedPlaces &protected_places();

}  // namespace corvsec::api
