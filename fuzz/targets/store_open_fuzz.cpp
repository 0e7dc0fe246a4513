// A whole key store with one of its files changed: a changed store file never
// opens. The target makes a store of each profile once; every input restores
// it and then changes one file, either by a list of byte edits (and
// optionally a new length) or by replacing it with the input's bytes (the
// seeds hold files of another store). Properties:
//  - with no byte changed, the store opens and unlocks with its code;
//  - a changed public.dat or private.dat never lets the store open and
//    unlock, whatever it holds (a well-formed file of another store included);
//  - a changed file that no longer decodes on its own is reported as
//    store_corrupt, by the open or by presenting the code;
//  - tries.dat may hold another well-formed count of this store (whoever
//    owns the folder can roll it back), but nothing else: another store's
//    counter is refused.
//
// Input: byte 0: bit 0 short-key profile, bits 1-2 the file (0 public.dat,
// 1 private.dat, 2 tries.dat, 3 public.dat), bit 3 replace the whole file by
// the rest of the input, bit 4 a 2-byte new length follows; then 3-byte edits
// (2-byte offset, byte to XOR in).
#include <array>

#include "fuzz_support.h"
#include "store/disk_device.h"
#include "store/store_admin.h"
#include "store/store_layout.h"

using namespace corvsec;
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char *, 3> kFiles{store::kPublicFileName, store::kPrivateFileName,
                                             store::kTriesFileName};

struct TestStore {
    fs::path dir;
    std::array<Bytes, 3> original;
    store::StoreId id{};

    explicit TestStore(device::Profile profile) {
        dir = fuzz::scratch_dir() / (profile == device::Profile::short_key ? "short" : "long");
        fuzz::create_test_store(dir, profile);
        for (std::size_t i = 0; i < kFiles.size(); ++i) original[i] = fuzz::read_file(dir / kFiles[i]);
        store::PublicPart decoded;
        FUZZ_CHECK(store::decode_public_part(original[0], decoded) == Code::ok);
        id = decoded.store_id;
    }
    void restore() const {
        for (std::size_t i = 0; i < kFiles.size(); ++i) fuzz::write_file(dir / kFiles[i], original[i]);
    }
};

const TestStore &test_store(bool short_key) {
    static const TestStore long_store(device::Profile::long_key);
    static const TestStore short_store(device::Profile::short_key);
    return short_key ? short_store : long_store;
}

Bytes changed_file(fuzz::FuzzInput &in, std::uint8_t variant, const Bytes &original) {
    if ((variant & 8) != 0) {
        const ByteView replacement = in.rest();
        return Bytes(replacement.begin(), replacement.end());
    }
    Bytes file = original;
    if ((variant & 16) != 0) file.resize(in.u16() % (original.size() + 16));
    in.apply_edits(file, true);
    return file;
}

bool decodes_alone(std::size_t which, ByteView file, const store::StoreId &id) {
    store::PublicPart public_file;
    store::PrivatePart private_file;
    store::TryState tries;
    switch (which) {
        case 0: return store::decode_public_part(file, public_file) == Code::ok;
        case 1: return store::decode_private_part(file, private_file) == Code::ok;
        default: return store::decode_tries(file, id, false, tries) == Code::ok;
    }
}

Code open_and_unlock(const fs::path &dir) {
    std::unique_ptr<store::DiskDevice> opened;
    CORVSEC_TRY(store::DiskDevice::open(dir, opened));
    return opened->present_code(fuzz::view(fuzz::kStoreCode));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t variant = in.byte();
    const TestStore &target = test_store((variant & 1) != 0);
    constexpr std::size_t kFileOfBits[4] = {0, 1, 2, 0};
    const std::size_t which = kFileOfBits[(variant >> 1) & 3];
    target.restore();
    const Bytes file = changed_file(in, variant, target.original[which]);
    fuzz::write_file(target.dir / kFiles[which], file);

    const Code code = open_and_unlock(target.dir);
    if (file == target.original[which]) {
        FUZZ_CHECK(code == Code::ok);
    } else if (!decodes_alone(which, file, target.id)) {
        FUZZ_CHECK(code == Code::store_corrupt);
    } else if (which != 2) {
        FUZZ_CHECK(code != Code::ok);
    }
    return 0;
}
