// Creating a key store: key pairs 0, 1 and 2 are generated here, the device
// identity around them by device::make_identity. The authority key signs the
// four accreditations, the escrow certificate and the administrator seal and
// is then discarded, keeping only its public-key field; the escrow
// authority's private key leaves in an encrypted PEM file outside the store
// folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/descriptor.h"
#include "crypto/random.h"
#include "device/device.h"
#include "device/identity.h"
#include "files/files.h"
#include "store/store_admin.h"
#include "store/store_files.h"
#include "store/store_lock.h"
#include "store/store_secrets.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

Code check_options(const CreateOptions &options) {
    if (options.dir.empty()) return Code::folder_not_private;  // no private data folder to hold it
    if (options.escrow_key_file.empty()) return Code::bad_argument;
    if (!device::code_size_acceptable(options.access_code) || !device::code_size_acceptable(options.admin_code))
        return Code::bad_argument;
    if (!kdf_cost_acceptable(options.kdf_cost)) return Code::bad_argument;
    if (options.min_code_length < 1 || options.min_code_length > kMaxMinCodeLength ||
        options.access_code.size() < static_cast<std::size_t>(options.min_code_length))
        return Code::bad_argument;
    if (files::may_lie_under(options.escrow_key_file, options.dir)) return Code::bad_argument;
    std::error_code error;
    // Never overwrite an escrow key: deposits made under it would be lost.
    if (fs::exists(options.escrow_key_file, error) || error) return Code::bad_argument;
    if (fs::exists(options.dir, error)) {
        if (!fs::is_directory(options.dir, error) || !fs::is_empty(options.dir, error) || error)
            return Code::bad_argument;
    }
    return Code::ok;
}

// Key pairs 0, 1 and 2, and the device identity that certifies them.
struct GeneratedKeys {
    UnlockedKeys pairs;
    device::DeviceIdentity identity;
};

Code generate_keys(const CreateOptions &options, GeneratedKeys &keys) {
    device::KeyPairFields fields;
    for (std::size_t pair = 0; pair < keys.pairs.size(); ++pair) {
        CORVSEC_TRY(crypto::RsaKey::generate(device::key_bits(options.profile), keys.pairs[pair]));
        fields[pair] = keys.pairs[pair]->public_field();
    }
    return device::make_identity(options.profile, fields, options.admin_code, keys.identity);
}

void build_public_identity(const CreateOptions &options, const device::DeviceIdentity &identity, PublicPart &part) {
    part.profile = options.profile;
    part.min_code_length = static_cast<std::uint8_t>(options.min_code_length);
    part.store_id = identity.id;
    part.authority_field = identity.authority_field;
    part.escrow_field = identity.escrow_field;
    part.escrow_info = identity.escrow_info;
    part.accreditations = identity.accreditations;
    part.escrow_certificate = identity.escrow_certificate;
}

Code build_secrets(const CreateOptions &options, const GeneratedKeys &keys, PublicPart &part,
                   PrivatePart &private_part) {
    SecretBytes data_key(kDataKeySize);
    CORVSEC_TRY(crypto::random_bytes(data_key));
    CORVSEC_TRY(wrap_data_key(part.profile, part.store_id, WrapRole::access, options.access_code,
                              options.kdf_cost, data_key, part.access_wrap));
    CORVSEC_TRY(wrap_data_key(part.profile, part.store_id, WrapRole::admin, options.admin_code,
                              options.kdf_cost, data_key, part.admin_wrap));
    // The authority seals the administrator wrap, which never changes, so
    // that opening the store can check it without the administrator code.
    part.version = kPublicVersion;
    CORVSEC_TRY(crypto::sign(*keys.identity.authority, admin_seal_message(part), part.admin_seal));
    PrivateKeyDers ders;
    for (std::size_t pair = 0; pair < ders.size(); ++pair)
        CORVSEC_TRY(keys.pairs[pair]->private_der(ders[pair]));
    return seal_private_keys(part, ders, data_key, private_part);
}

// Removes what a failed creation wrote, and only that.
class CreationRollback {
public:
    explicit CreationRollback(const CreateOptions &options) : options_(options) {}
    ~CreationRollback() {
        if (done_) return;
        std::error_code ignored;
        if (wrote_escrow_) fs::remove(options_.escrow_key_file, ignored);
        for (const char *name : {kPublicFileName, kPrivateFileName, kTriesFileName, kLockFileName})
            if (made_folder_ || wrote_store_) fs::remove(options_.dir / name, ignored);
        if (made_folder_) fs::remove(options_.dir, ignored);
    }
    CreationRollback(const CreationRollback &) = delete;
    CreationRollback &operator=(const CreationRollback &) = delete;

    bool made_folder_ = false;
    bool wrote_escrow_ = false;
    bool wrote_store_ = false;
    void keep() { done_ = true; }

private:
    const CreateOptions &options_;
    bool done_ = false;
};

// A folder that exists (empty, as check_options found) is made 0700 when it
// is the caller's and refused when it is another account's; a missing one is
// made 0700, with any missing parent.
Code make_store_folder(const fs::path &dir, CreationRollback &rollback) {
    const Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT) return Code::file_error;
        CORVSEC_TRY(files::make_private_folders(dir));
        rollback.made_folder_ = true;
        return Code::ok;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Code::file_error;
    if (info.st_uid != ::geteuid()) return Code::folder_not_private;
    if (::fchmod(fd.get(), 0700) != 0) return Code::file_error;
    return Code::ok;
}

}  // namespace

Code create_store(const CreateOptions &options) {
    CORVSEC_TRY(check_options(options));

    GeneratedKeys keys;
    CORVSEC_TRY(generate_keys(options, keys));
    PublicPart part;
    build_public_identity(options, keys.identity, part);
    PrivatePart private_part;
    CORVSEC_TRY(build_secrets(options, keys, part, private_part));
    keys.identity.authority.reset();  // it has signed all it ever will

    CreationRollback rollback(options);
    CORVSEC_TRY(make_store_folder(options.dir, rollback));
    StoreLock exclusive;
    CORVSEC_TRY(StoreLock::acquire(options.dir, LockMode::exclusive, exclusive));
    // Another creation may have finished between the checks and the lock.
    std::error_code error;
    if (fs::exists(options.dir / kPublicFileName, error) || fs::exists(options.escrow_key_file, error))
        return Code::bad_argument;
    CORVSEC_TRY(files::write_file_atomic(options.escrow_key_file, keys.identity.escrow_key_file));
    rollback.wrote_escrow_ = true;
    rollback.wrote_store_ = true;
    // The public part goes last: until it exists the folder holds no store.
    CORVSEC_TRY(save_escrow_path(options.dir, options.escrow_key_file));
    CORVSEC_TRY(save_private_part(options.dir, private_part));
    CORVSEC_TRY(save_tries(options.dir, part, TryState{}));
    CORVSEC_TRY(save_public_part(options.dir, part));
    rollback.keep();
    return Code::ok;
}

}  // namespace corvsec::store
