// PKCS#11 URIs (RFC 7512) that name a token and its module, as a device:
//
//   pkcs11:token=corvsec-test?module-name=softhsm2
//   pkcs11:serial=0123456789abcdef?module-path=/usr/lib/softhsm/libsofthsm2.so
//
// The path's attributes are separated by ';', the query's by '&'; values are
// percent-encoded where they hold other characters (RFC 3986).
#pragma once

#include <string>
#include <string_view>

#include "token/devices_file.h"

namespace corvsec::token {

inline constexpr std::string_view kPkcs11UriScheme = "pkcs11:";

// The attributes a URI gives, decoded; empty when it does not give them.
struct Pkcs11Uri {
    std::string token;         // the token's label
    std::string serial;
    std::string manufacturer;  // the token's manufacturer ID
    std::string model;
    std::string module_name;   // a p11-kit module name
    std::string module_path;   // the module file's path
};

bool is_pkcs11_uri(std::string_view text);

// Parses the URI: false with `problem` telling why for a text that is not
// one (no scheme, a bad percent-encoding, an attribute given twice or
// empty, an attribute not of RFC 7512). A PIN is never taken from a URI:
// pin-value and pin-source are refused.
bool parse_pkcs11_uri(std::string_view text, Pkcs11Uri &out, std::string &problem);

// The device the URI names, as a devices-file entry named by the URI:
// exactly one of module-name and module-path (an absolute one), and the
// token by exactly one of token and serial, as in the devices file.
// devices_file_invalid, with `problem` telling why, for a URI that names no
// such device; manufacturer and model, which a device is not matched by,
// are refused rather than ignored.
Code device_entry_from_uri(std::string_view text, DeviceEntry &out, std::string &problem);

}  // namespace corvsec::token
