// The DISK device: a key store folder holding key pairs 0, 1 and 2,
// accreditations 0, 1, 2 and 9, the escrow public key and the accreditation
// authority's public key. Private keys are encrypted at rest under a key
// derived from the access code; wrong codes are counted on disk. The
// administrator's operations on a store are in store_admin.h.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>

#include "core/code.h"
#include "core/descriptor.h"
#include "core/secret.h"
#include "crypto/rsa.h"
#include "device/device.h"
#include "device/profile.h"

namespace corvsec::store {

using device::Profile;

struct StoreSnapshot;

class DiskDevice final : public device::Device {
public:
    // Reads and checks the store; folder_not_private for an empty folder
    // (no private data folder to hold it), store_missing or store_corrupt.
    static Code open(const std::filesystem::path &dir, std::unique_ptr<DiskDevice> &out);
    DiskDevice(std::filesystem::path dir, Descriptor folder, std::unique_ptr<StoreSnapshot> store);
    ~DiskDevice() override;
    DiskDevice(const DiskDevice &) = delete;
    DiskDevice &operator=(const DiskDevice &) = delete;

    Profile profile() const override;
    // The tries left as tries.dat holds them now; the first status after
    // open() answers from the open's own read, so that opening and
    // describing the device reads the store once.
    Code status(device::DeviceStatus &out) override;
    // The store folder as opened (every file in it) and the escrow key files
    // beside it.
    void protect(files::ProtectedPlaces &places) const override;

    Code accreditation(int number, Bytes &out) override;
    Code check_accreditation(ByteView accreditation) override;
    Code escrow_info(Bytes &out) override;
    Code escrow_public_field(Bytes &out) override;

    // Reads the store once under the exclusive lock; the try counter is
    // decremented on disk before the check and restored on success.
    // wrong_code, blocked, store_corrupt.
    Code present_code(ByteView code, int &tries_left) override;
    using device::Device::present_code;
    // Forgets the presented code and wipes the unlocked keys.
    void forget_code() override;
    bool unlocked() const { return unlocked_; }
    // Private key 0, 1 or 2; 9 answers with key pair 0. code_not_presented
    // before a correct code, no_such_key for other numbers.
    Code private_key(int number, const crypto::RsaKey *&out) const;

    Code sign(int number, ByteView data, Bytes &signature) override;
    Code authenticate(int number, ByteView challenge, Bytes &authenticator) override;
    Code open_envelope(int number, ByteView envelope, SecretBytes &block,
                       SecretBytes &material) override;

private:
    // Under the exclusive lock, from one read of the store; `tries_left` is
    // left alone when the counter is never reached.
    Code unlock(ByteView code, int &tries_left);

    std::filesystem::path dir_;
    Descriptor folder_;  // the store folder, opened once at open()
    std::unique_ptr<StoreSnapshot> store_;
    std::array<std::unique_ptr<crypto::RsaKey>, 3> keys_;
    bool unlocked_ = false;
    // store_'s counter is the open's, not yet reported; status() runs beside
    // other operations, so the first to report it takes it.
    std::atomic<bool> tries_as_opened_{true};
};

}  // namespace corvsec::store
