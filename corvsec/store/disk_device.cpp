// The DISK device: the key store as the library sees it, its files read and
// checked at open and again, once, at each presentation of a code.
//
// Design (FORMAT.md has the byte layouts):
// - A folder holds four files: public.dat (profile, store id, accreditations
//   0, 1, 2 and 9, escrow info and escrow public-key field, the authority's
//   public-key field, and the data key wrapped twice), private.dat (the DER
//   of private keys 0, 1 and 2, encrypted with AES-256-GCM under the data
//   key), tries.dat (tries left for the access code) and lock (for flock).
// - Each file has a magic, a version and a SHA-256 trailer, so a truncated or
//   altered file reads as store_corrupt and a missing one as store_missing.
// - The random 32-byte data key is wrapped with AES-256-GCM under a key
//   derived by scrypt from the access code, and again under one derived from
//   the administrator code, each with its own salt and its scrypt cost stored
//   beside it. A wrong code is told by the GCM tag alone; the file header,
//   store id, cost and salt are authenticated with each wrap, and the private
//   keys are bound to the header, the store id and the digest of the public
//   identity (accreditations, authority and escrow keys).
// - Presenting a code takes the exclusive lock, reads the three files once
//   (a public file unchanged since the last check is not checked again),
//   refuses when no try is left, records the spent try durably before
//   deriving anything, and restores the count once the code has opened its
//   wrap. Reads take the shared lock; every write replaces its file
//   atomically.
// - Profiles: short-key (512-bit key pairs and authority key) and long-key
//   (1024-bit). Accreditations 0, 1, 2 certify key pairs 0, 1, 2;
//   accreditation 9 certifies pair 0 again, for key exchange. The authority's
//   private key exists only while the store is created.
// - The escrow key pair is 1024-bit in both profiles. Its private key is
//   written once, at creation, to a file outside the folder, as encrypted
//   PEM under the administrator code; the store keeps its public field.
#include "store/disk_device.h"

#include <fcntl.h>

#include <system_error>
#include <utility>

#include "core/failure.h"
#include "device/accreditation.h"
#include "files/files.h"
#include "files/locations.h"
#include "store/store_check.h"
#include "store/store_files.h"
#include "store/store_lock.h"
#include "store/store_secrets.h"
#include "store/try_counter.h"

namespace corvsec::store {

namespace fs = std::filesystem;

DiskDevice::DiskDevice(fs::path dir, Descriptor folder, std::unique_ptr<StoreSnapshot> store)
    : dir_(std::move(dir)), folder_(std::move(folder)), store_(std::move(store)) {}

void DiskDevice::protect(files::ProtectedPlaces &places) const {
    // Copies of the descriptors, which live as long as the check that uses
    // them, however soon the device is closed.
    places.held_folders.emplace_back(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    Descriptor beside(::openat(folder_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    places.held_patterns.push_back({std::move(beside), files::kEscrowKeySuffix});
    places.files.push_back(files::store_escrow_key_file(dir_));
    const fs::path recorded = recorded_escrow_path(folder_.get());
    if (!recorded.empty()) places.files.push_back(recorded);
}

DiskDevice::~DiskDevice() { forget_code(); }

Profile DiskDevice::profile() const { return store_->part.profile; }

Code DiskDevice::status(device::DeviceStatus &out) {
    TryState tries = store_->tries;
    if (!tries_as_opened_.exchange(false)) {
        StoreLock shared;
        CORVSEC_TRY(StoreLock::acquire(dir_, LockMode::shared, shared));
        CORVSEC_TRY(load_tries(dir_, store_->part, tries));
    }
    out.profile = store_->part.profile;
    out.tries_left = tries.tries_left;
    out.blocked = tries.tries_left == 0;
    out.code_presented = unlocked_;
    return Code::ok;
}

Code DiskDevice::accreditation(int number, Bytes &out) {
    for (const auto &[n, bytes] : store_->part.accreditations)
        if (n == number) {
            out = bytes;
            return Code::ok;
        }
    return Code::no_such_key;
}

Code DiskDevice::check_accreditation(ByteView accreditation) {
    return device::check_accreditation_bytes(*store_->authority, store_->part.profile, accreditation);
}

Code DiskDevice::escrow_info(Bytes &out) {
    out = store_->part.escrow_info;
    return Code::ok;
}

Code DiskDevice::escrow_public_field(Bytes &out) {
    out = store_->part.escrow_field;
    return Code::ok;
}

Code DiskDevice::present_code(ByteView code, int &tries_left) {
    forget_code();
    tries_as_opened_ = false;
    tries_left = -1;
    const Code outcome = unlock(code, tries_left);
    if (tries_left < 0) {
        // Refused before the counter was read: it is read as status() reads
        // it, once the exclusive lock is given back.
        device::DeviceStatus now;
        tries_left = status(now) == Code::ok ? now.tries_left : 0;
    }
    return outcome;
}

Code DiskDevice::unlock(ByteView code, int &tries_left) {
    if (!device::code_size_acceptable(code)) return Code::bad_argument;
    StoreLock exclusive;
    CORVSEC_TRY(StoreLock::acquire(dir_, LockMode::exclusive, exclusive));
    // Read again under the lock: another process may have changed the code
    // (rewrapped the data key) since this store was opened.
    auto current = std::make_unique<StoreSnapshot>();
    CORVSEC_TRY(load_checked_store(dir_, *current, TryCounterCheck::required, store_.get()));
    store_ = std::move(current);

    SecretBytes data_key;
    CORVSEC_TRY(unwrap_counting_try(dir_, exclusive, store_->part, store_->tries, code, data_key, tries_left));
    UnlockedKeys keys;
    CORVSEC_TRY(open_private_keys(store_->part, store_->private_part, data_key, keys));
    keys_ = std::move(keys);
    unlocked_ = true;
    return Code::ok;
}

Code DiskDevice::private_key(int number, const crypto::RsaKey *&out) const {
    const int pair = device::key_pair_of_accreditation(number);
    if (pair < 0) return Code::no_such_key;
    if (!unlocked_) return Code::code_not_presented;
    out = keys_[static_cast<std::size_t>(pair)].get();
    return out != nullptr ? Code::ok : Code::internal_error;
}

void DiskDevice::forget_code() {
    // Freeing a key frees its contexts, then the OpenSSL key, which clears
    // its private numbers.
    for (auto &key : keys_) key.reset();
    unlocked_ = false;
}

Code DiskDevice::sign(int number, ByteView data, Bytes &signature) {
    const crypto::RsaKey *key = nullptr;
    CORVSEC_TRY(private_key(number, key));
    return crypto::sign(*key, data, signature);
}

Code DiskDevice::authenticate(int number, ByteView challenge, Bytes &authenticator) {
    const crypto::RsaKey *key = nullptr;
    CORVSEC_TRY(private_key(number, key));
    return crypto::authenticate(*key, challenge, authenticator);
}

Code DiskDevice::open_envelope(int number, ByteView envelope, SecretBytes &block,
                               SecretBytes &material) {
    const crypto::RsaKey *key = nullptr;
    CORVSEC_TRY(private_key(number, key));
    if (envelope.size() != key->modulus_size()) return Code::bad_format;
    return crypto::envelope_open(*key, envelope, block, material);
}

Code DiskDevice::open(const fs::path &dir, std::unique_ptr<DiskDevice> &out) {
    if (dir.empty()) return CORVSEC_FAIL(Code::folder_not_private, "no private data folder holds the store");
    // No lock file is made in a folder that holds no store.
    std::error_code error;
    if (!fs::exists(dir / kPublicFileName, error)) return CORVSEC_FAIL(Code::store_missing, "public.dat is missing");
    Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return CORVSEC_FAIL(Code::store_missing, "the store folder cannot be opened");
    if (!files::is_callers_folder(folder.get()))
        return CORVSEC_FAIL(Code::folder_not_private,
                            "the store folder is not the caller's alone: another account owns it or may write in it");
    StoreLock shared;
    CORVSEC_TRY(StoreLock::acquire(dir, LockMode::shared, shared));
    auto store = std::make_unique<StoreSnapshot>();
    CORVSEC_TRY(load_checked_store(dir, *store));
    out = std::make_unique<DiskDevice>(dir, std::move(folder), std::move(store));
    return Code::ok;
}

}  // namespace corvsec::store
