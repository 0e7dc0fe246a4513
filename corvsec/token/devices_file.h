// The devices file: which PKCS#11 module and token stand behind a device
// name other than DISK.
//
//   # comment
//   [CARD]
//   module = softhsm2            # a p11-kit module name, or an absolute path
//                                # (p11-kit looks it up and loads it)
//   token = corvsec-test         # the token's label ...
//   serial = 0123456789abcdef    # ... or its serial number (one of the two)
//   [HSM]
//   uri = pkcs11:token=hsm-1?module-name=vendor-hsm   # module and token in one
//
// Names are case-sensitive, 1 to 32 characters, none of them "DISK", '[',
// ']', '#', or white space. Values run to the end of the line (or a '#'),
// surrounding blanks removed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/code.h"

namespace corvsec::token {

struct DeviceEntry {
    std::string name;
    std::string module;  // p11-kit module name or absolute path
    std::string label;   // token label; empty when the serial names the token
    std::string serial;  // token serial; empty when the label does
    int line = 0;        // where the entry starts, for messages
};


// Reads and checks the whole file: devices_file_invalid for a line that is
// not a section, a known key or a comment; a duplicate name or key; an entry
// without a module or with neither or both of label and serial; a relative
// module path; a file that cannot be read or is larger than 64 KiB. A file
// that does not exist holds no entries. `problem` tells what and where.
Code read_devices_file(const std::filesystem::path &path, std::vector<DeviceEntry> &entries,
                       std::string &problem);
Code parse_devices_text(std::string_view text, std::vector<DeviceEntry> &entries,
                        std::string &problem);

// The entry named `name` in the devices file (files::locations()
// .devices_file): unknown_device when none has
// it, devices_file_invalid when the file is malformed (`problem` tells where).
// A name that is a PKCS#11 URI names its device itself (token/pkcs11_uri.h),
// without the file.
Code find_device_entry(std::string_view name, DeviceEntry &out);
Code find_device_entry(std::string_view name, DeviceEntry &out, std::string &problem);

}  // namespace corvsec::token
