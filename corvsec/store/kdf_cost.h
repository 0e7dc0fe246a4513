// The scrypt cost of the keys derived from a store's access and
// administrator codes, stored with each wrapped key.
#pragma once

#include "crypto/kdf.h"

namespace corvsec::store {

using KdfCost = crypto::ScryptCost;
inline constexpr KdfCost kDefaultKdfCost{15, 8, 1};
// Cheap enough for tests and demonstrations; it makes guessing a stolen
// store's codes far easier and is never the default.
inline constexpr KdfCost kTestKdfCost{10, 8, 1};

}  // namespace corvsec::store
