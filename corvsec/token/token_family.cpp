#include "token/token_family.h"

#include "token/token_device.h"

namespace corvsec::token {
namespace {

// Any name: whether the devices file has it is known only once it is read.
bool any_name(std::string_view) { return true; }

Code open_token(std::string_view device_name, const files::Locations &, std::unique_ptr<device::Device> &out) {
    return open_named_device(device_name, out);
}

// The devices file, and the tokens' default escrow key files in the data
// folder.
void protect_token_files(const files::Locations &where, files::ProtectedPlaces &places) {
    if (!where.data_folder.empty()) places.patterns.push_back({where.data_folder, files::kEscrowKeySuffix});
    if (!where.devices_file.empty()) places.files.push_back(where.devices_file);
}

}  // namespace

const device::DeviceFamily &token_family() {
    static const device::DeviceFamily family{"token", any_name, open_token, protect_token_files};
    return family;
}

}  // namespace corvsec::token
