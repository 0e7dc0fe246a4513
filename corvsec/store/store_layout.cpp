// Encoding and decoding of the key store's files. Every multi-byte number is
// big-endian; every file starts with an 8-byte header (4-byte magic, version,
// profile, two reserved zero bytes) and, except for the private keys'
// plaintext, ends with the SHA-256 of all bytes before it.
#include "store/store_layout.h"

#include <algorithm>

#include "core/failure.h"
#include "device/accreditation.h"

namespace corvsec::store {
namespace {

constexpr std::uint8_t kPrivateVersion = 1;
constexpr std::uint8_t kTriesVersion1 = 1;
// Version 2 adds the owner's store id and the record of administrator failures; a version 1
// counter is header and trailer alone.
constexpr std::uint8_t kTriesVersion = 2;
// The header inside additional data keeps version 1 whatever the file's
// version, so that wraps and keys sealed by a version-1 store still open.
constexpr std::uint8_t kAadVersion = 1;
using Magic = std::array<std::uint8_t, 4>;
// Each magic also opens the additional data of what is sealed for that file, so a wrapped data key
// and the sealed private keys never share additional data.
constexpr Magic kPublicMagic{'C', 'V', 'S', 'P'};
constexpr Magic kPrivateMagic{'C', 'V', 'S', 'K'};
constexpr Magic kTriesMagic{'C', 'V', 'S', 'T'};

// Appends to a buffer the caller owns and keeps alive. It is a template so that private keys can
// be written straight into SecretBytes while files use Bytes.
template <class Buffer>
class Writer {
public:
    explicit Writer(Buffer &out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint32_t v) { number(v, 2); }
    void u32(std::uint32_t v) { number(v, 4); }
    void bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
    // The length takes two bytes and only its low 16 bits are written, so a field must not exceed
    // 65535 bytes. encode_private_keys checks this before it calls.
    void sized_bytes(ByteView v) {
        u16(static_cast<std::uint32_t>(v.size()));
        bytes(v);
    }

private:
    // Highest byte first: 0x0102 with size 2 gives 01, then 02.
    void number(std::uint64_t v, int size) {
        for (int i = size - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    Buffer &out_;
};

// Reads fields in order; any read past the end sets failed() for good.
class Reader {
public:
    Reader() = default;  // over no bytes, until a file's content is assigned
    explicit Reader(ByteView in) : in_(in) {}
    bool failed() const { return failed_; }
    // A failed read does not move the position, so this alone does not prove that the fields were
    // read; failed() has to be checked as well.
    bool at_end() const { return at_ == in_.size(); }

    std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
    std::uint32_t u16() { return static_cast<std::uint32_t>(number(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
    // Returns a view into the input, not a copy. The decoders copy what they keep, since the
    // file's buffer may go away after them.
    ByteView bytes(std::size_t size) {
        // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + size could for a
        // huge size. With 10 bytes in all and 8 read, asking for 4 fails because 2 < 4.
        if (failed_ || in_.size() - at_ < size) {
            failed_ = true;
            return {};
        }
        ByteView v = in_.subspan(at_, size);
        at_ += size;
        return v;
    }
    // On a failed read `out` keeps its earlier content.
    template <std::size_t N>
    void array(std::array<std::uint8_t, N> &out) {
        ByteView v = bytes(N);
        if (!failed_) std::copy(v.begin(), v.end(), out.begin());
    }
    Bytes sized_bytes() {
        std::size_t size = u16();
        ByteView v = bytes(size);
        return Bytes(v.begin(), v.end());
    }

private:
    // A failed read yields an empty view and so the value 0, which is why callers check failed()
    // before they rely on a number. Bytes 01 02 give 258.
    std::uint64_t number(int size) {
        ByteView v = bytes(static_cast<std::size_t>(size));
        std::uint64_t value = 0;
        for (std::uint8_t b : v) value = (value << 8) | b;
        return value;
    }
    ByteView in_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// Byte 5 is the profile, or in tries.dat the tries left; byte 6 is the
// public file's code-length rule, 0 in the other files; byte 7 is reserved, 0.
template <class Buffer>
void write_header(Writer<Buffer> &w, const Magic &magic, std::uint8_t version, std::uint8_t fifth,
                  std::uint8_t rule = 0) {
    // The order is part of the format and read_header reads it back the same way: 4 bytes of
    // magic, then four single bytes, 8 in all.
    w.bytes(magic);
    w.u8(version);
    w.u8(fifth);
    w.u8(rule);
    w.u8(0);
}

// The versions a file may carry.
struct Versions {
    // Both ends are included; equal ends allow a single version.
    std::uint8_t oldest;
    std::uint8_t newest;
};

// Checks magic, version (within `versions`) and reserved bytes; gives the
// version, byte 5 (the profile, or the tries left) and, when `rule` is given,
// byte 6 (else byte 6 must be 0).
bool read_header(Reader &r, const Magic &magic, Versions versions, std::uint8_t &version, std::uint8_t &fifth,
                 std::uint8_t *rule = nullptr) {
    ByteView m = r.bytes(magic.size());
    version = r.u8();
    fifth = r.u8();
    std::uint8_t sixth = r.u8();
    std::uint8_t reserved = r.u8();
    // The outputs are filled before anything is checked, so they mean something only when the
    // result is true.
    if (rule != nullptr) *rule = sixth;
    // failed() has to be tested first: after a short read `m` is empty, and std::equal over an
    // empty range is true.
    return !r.failed() && std::equal(m.begin(), m.end(), magic.begin()) && version >= versions.oldest &&
           version <= versions.newest && (rule != nullptr || sixth == 0) && reserved == 0;
}

void append_trailer(Bytes &file) {
    Digest digest = sha256(file);
    file.insert(file.end(), digest.begin(), digest.end());
}

// The content before a matching SHA-256 trailer, or an empty view.
bool strip_trailer(ByteView file, ByteView &content) {
    // Without this check the subtraction below could wrap for a file shorter than a digest.
    if (file.size() < kFileHeaderSize + kSha256Size) return false;
    // Set even when the digest then differs, so callers use `content` only after a true result.
    content = file.first(file.size() - kSha256Size);
    Digest digest = sha256(content);
    // The digest has no key and detects damage only. That the content is genuine rests on the
    // authority's signatures and the AES-GCM tags.
    return equal_constant_time(digest, file.last(kSha256Size));
}

// A store file that carries a profile, with the reasons its checks give.
struct ProfiledFile {
    std::size_t max_size;
    Magic magic;
    Versions versions;
    const char *trailer_fault;  // too large, too short or a trailer that does not match
    const char *header_fault;   // magic, version, reserved bytes or profile
};

// Version 1 lacks the administrator seal and the escrow certificate; both versions are still read.
constexpr ProfiledFile kPublicFile{kMaxPublicFileSize, kPublicMagic, {kPublicVersionUnsealed, kPublicVersion},
                                   "public.dat: its SHA-256 trailer does not match",
                                   "public.dat: unknown magic, version, profile or reserved byte"};
constexpr ProfiledFile kPrivateFile{kMaxPrivateFileSize, kPrivateMagic, {kPrivateVersion, kPrivateVersion},
                                    "private.dat: its SHA-256 trailer does not match",
                                    "private.dat: unknown magic, version, profile or reserved byte"};

// Opens a store file that carries a profile: at most `max_size` bytes, a
// matching SHA-256 trailer, a header of its magic and versions, and a known
// profile byte. Leaves `r` on the content just after the header.
Code open_profiled_file(ByteView file, const ProfiledFile &kind, Reader &r, std::uint8_t &version, Profile &profile,
                        std::uint8_t *rule = nullptr) {
    ByteView content;
    if (file.size() > kind.max_size || !strip_trailer(file, content))
        return CORVSEC_FAIL(Code::store_corrupt, kind.trailer_fault);
    // The reader borrows from `file`, which must outlive every read made through `r`.
    r = Reader(content);
    std::uint8_t stored = 0;
    // The profile byte is converted only once the header has passed. Later size checks depend on
    // the profile, so it must be known here.
    if (!read_header(r, kind.magic, kind.versions, version, stored, rule) || !device::profile_from_byte(stored, profile))
        return CORVSEC_FAIL(Code::store_corrupt, kind.header_fault);
    return Code::ok;
}

// Shared by encode_public_part and identity_digest. A change to these bytes changes the additional
// data of the private keys too, and keys sealed before it would no longer open.
void write_identity(Writer<Bytes> &w, const PublicPart &part) {
    w.sized_bytes(part.authority_field);
    // Written without a length, because read_identity takes exactly kEscrowInfoSize bytes.
    w.bytes(part.escrow_info);
    w.sized_bytes(part.escrow_field);
    w.u8(static_cast<std::uint8_t>(part.accreditations.size()));
    for (const auto &[number, bytes] : part.accreditations) {
        w.u8(static_cast<std::uint8_t>(number));
        w.sized_bytes(bytes);
    }
}

// Everything needed to derive the wrapping key except the code itself. The same bytes go into the
// file and into wrap_aad, so an altered role, cost or salt makes the wrap fail to open.
void write_wrap_parameters(Writer<Bytes> &w, const WrappedKey &wrap) {
    w.u8(static_cast<std::uint8_t>(wrap.role));
    w.u8(static_cast<std::uint8_t>(wrap.cost.log2_n));
    w.u32(wrap.cost.r);
    w.u32(wrap.cost.p);
    w.bytes(wrap.salt);
}

void write_wrap(Writer<Bytes> &w, const WrappedKey &wrap) {
    write_wrap_parameters(w, wrap);
    w.bytes(wrap.nonce);
    w.bytes(wrap.ciphertext);
    w.bytes(wrap.tag);
}

// The position in the file decides the role, and the stored byte must agree, so two wraps in
// swapped places are refused.
bool read_wrap(Reader &r, WrapRole role, WrappedKey &wrap) {
    std::uint8_t role_byte = r.u8();
    wrap.role = role;
    wrap.cost.log2_n = r.u8();
    wrap.cost.r = r.u32();
    wrap.cost.p = r.u32();
    r.array(wrap.salt);
    r.array(wrap.nonce);
    r.array(wrap.ciphertext);
    r.array(wrap.tag);
    // Bounding the cost here keeps a damaged file from demanding more scrypt memory or time than
    // the store accepts.
    return !r.failed() && role_byte == static_cast<std::uint8_t>(role) && kdf_cost_acceptable(wrap.cost);
}

// Needs part.profile already set, since the expected sizes of the accreditations and of the
// authority key field follow from it.
bool read_identity(Reader &r, PublicPart &part) {
    part.authority_field = r.sized_bytes();
    ByteView info = r.bytes(device::kEscrowInfoSize);
    part.escrow_info.assign(info.begin(), info.end());
    part.escrow_field = r.sized_bytes();
    std::size_t count = r.u8();
    if (r.failed() || count != std::size(device::kAccreditationNumbers)) return false;
    part.accreditations.clear();
    // The numbers must come in exactly the table's order, which rules out duplicates, gaps and a
    // second encoding of the same identity.
    for (int expected : device::kAccreditationNumbers) {
        int number = r.u8();
        Bytes bytes = r.sized_bytes();
        if (r.failed() || number != expected || bytes.size() != device::accreditation_size(part.profile)) return false;
        part.accreditations.emplace_back(number, std::move(bytes));
    }
    return part.authority_field.size() == device::public_field_size(part.profile) &&
           part.escrow_field.size() == device::kEscrowFieldSize;
}

}  // namespace

// Writes the layout of part.version, so a version 1 store that is saved again stays version 1,
// without seal or certificate.
Bytes encode_public_part(const PublicPart &part) {
    Bytes file;
    Writer<Bytes> w(file);
    write_header(w, kPublicMagic, part.version, device::profile_byte(part.profile), part.min_code_length);
    w.bytes(part.store_id);
    write_identity(w, part);
    // The number of wraps, which decode_public_part requires to be 2: access first, then
    // administrator.
    w.u8(2);
    write_wrap(w, part.access_wrap);
    write_wrap(w, part.admin_wrap);
    if (part.version >= kPublicVersion) {
        // Both lengths here are a single byte, so neither field may exceed 255 bytes.
        w.u8(static_cast<std::uint8_t>(part.admin_seal.size()));
        w.bytes(part.admin_seal);
        w.u8(static_cast<std::uint8_t>(part.escrow_certificate.size()));
        w.bytes(part.escrow_certificate);
    }
    append_trailer(file);
    return file;
}

// Checks form only: sizes, order, ranges and the trailer. The signatures are verified afterwards
// by check_public_part. `out` is assigned only when the whole file has decoded.
Code decode_public_part(ByteView file, PublicPart &out) {
    Reader r;
    PublicPart part;
    CORVSEC_TRY(open_profiled_file(file, kPublicFile, r, part.version, part.profile, &part.min_code_length));
    r.array(part.store_id);
    if (!read_identity(r, part))
        return CORVSEC_FAIL(Code::store_corrupt, "public.dat: malformed keys or accreditations");
    // Evaluation from left to right is what reads the count, the access wrap and the administrator
    // wrap in file order.
    if (r.u8() != 2 || !read_wrap(r, WrapRole::access, part.access_wrap) ||
        !read_wrap(r, WrapRole::admin, part.admin_wrap))
        return CORVSEC_FAIL(Code::store_corrupt, "public.dat: malformed wrapped data keys");
    if (part.version >= kPublicVersion) {
        // The seal is a signature of the authority key: of one length only.
        const std::size_t size = r.u8();
        ByteView seal = r.bytes(size);
        if (r.failed() || size != static_cast<std::size_t>(device::key_bits(part.profile) / 8))
            return CORVSEC_FAIL(Code::store_corrupt, "public.dat: the administrator seal has the wrong size");
        part.admin_seal.assign(seal.begin(), seal.end());
        const std::size_t certificate_size = r.u8();
        ByteView certificate = r.bytes(certificate_size);
        if (r.failed() || certificate_size != device::escrow_certificate_size(part.profile))
            return CORVSEC_FAIL(Code::store_corrupt, "public.dat: the escrow certificate has the wrong size");
        part.escrow_certificate.assign(certificate.begin(), certificate.end());
    }
    // Also refuses a file marked version 1 that carries the version 2 fields, as those are left
    // unread.
    if (!r.at_end()) return CORVSEC_FAIL(Code::store_corrupt, "public.dat: bytes after the last field");
    out = std::move(part);
    return Code::ok;
}

// The bytes the authority signs in build_secrets and check_public_part verifies. They cover the
// whole administrator wrap, so it must be complete before signing, and any later change to it
// breaks the seal.
Bytes admin_seal_message(const PublicPart &part) {
    Bytes message = wrap_aad(part.profile, part.store_id, part.admin_wrap);
    Writer<Bytes> w(message);
    w.bytes(part.admin_wrap.nonce);
    w.bytes(part.admin_wrap.ciphertext);
    w.bytes(part.admin_wrap.tag);
    return message;
}

// Leaves out the wraps, so replacing one does not affect whether the sealed private keys open.
Digest identity_digest(const PublicPart &part) {
    Bytes identity;
    Writer<Bytes> w(identity);
    write_identity(w, part);
    return sha256(identity);
}

// Only the role, cost and salt of `wrap` are used, so they must be set before sealing; nonce,
// ciphertext and tag are not read. The store id keeps a wrap from opening in another store.
Bytes wrap_aad(Profile profile, const StoreId &store_id, const WrappedKey &wrap) {
    Bytes aad;
    Writer<Bytes> w(aad);
    write_header(w, kPublicMagic, kAadVersion, device::profile_byte(profile));
    w.bytes(store_id);
    write_wrap_parameters(w, wrap);
    return aad;
}

// Ties the sealed private keys to this store's id and to its exact identity. If a key field or an
// accreditation differs by one byte, the digest changes and opening fails.
Bytes private_keys_aad(const PublicPart &part) {
    Bytes aad;
    Writer<Bytes> w(aad);
    write_header(w, kPrivateMagic, kAadVersion, device::profile_byte(part.profile));
    w.bytes(part.store_id);
    w.bytes(identity_digest(part));
    return aad;
}

Bytes encode_private_part(const PrivatePart &part) {
    Bytes file;
    Writer<Bytes> w(file);
    write_header(w, kPrivateMagic, kPrivateVersion, device::profile_byte(part.profile));
    w.bytes(part.store_id);
    w.bytes(part.nonce);
    w.u32(static_cast<std::uint32_t>(part.ciphertext.size()));
    w.bytes(part.ciphertext);
    w.bytes(part.tag);
    append_trailer(file);
    return file;
}

Code decode_private_part(ByteView file, PrivatePart &out) {
    Reader r;
    PrivatePart part;
    std::uint8_t version = 0;
    CORVSEC_TRY(open_profiled_file(file, kPrivateFile, r, version, part.profile));
    r.array(part.store_id);
    r.array(part.nonce);
    // This length comes from the file, but bytes() compares it with what is left before anything
    // is copied, so an oversized one fails without a large allocation.
    std::size_t size = r.u32();
    ByteView ciphertext = r.bytes(size);
    part.ciphertext.assign(ciphertext.begin(), ciphertext.end());
    r.array(part.tag);
    // One check covers all the reads above, because a failure in the reader stays set.
    if (r.failed() || !r.at_end())
        return CORVSEC_FAIL(Code::store_corrupt, "private.dat: the ciphertext length does not fit the file");
    out = std::move(part);
    return Code::ok;
}

// The plaintext is a count, then for each pair its number, a two-byte length and the DER. It needs
// no trailer, since it is sealed with AES-GCM.
Code encode_private_keys(const PrivateKeyDers &ders, SecretBytes &plaintext) {
    SecretBytes out;
    Writer<SecretBytes> w(out);
    w.u8(static_cast<std::uint8_t>(ders.size()));
    for (std::size_t pair = 0; pair < ders.size(); ++pair) {
        // 65535 is the largest length two bytes hold; 65536 would be written as 0. Empty entries
        // are refused here as they are on decoding.
        if (ders[pair].empty() || ders[pair].size() > 0xffff) return Code::internal_error;
        w.u8(static_cast<std::uint8_t>(pair));
        w.sized_bytes(ders[pair]);
    }
    plaintext = std::move(out);
    return Code::ok;
}

Code decode_private_keys(ByteView plaintext, PrivateKeyDers &out) {
    Reader r(plaintext);
    // The count must equal the fixed size of the array, so the loop below fills every entry.
    if (r.u8() != out.size()) return CORVSEC_FAIL(Code::store_corrupt, "private.dat: the key count is not 3");
    PrivateKeyDers ders;
    for (std::size_t pair = 0; pair < ders.size(); ++pair) {
        std::size_t number = r.u8();
        std::size_t size = r.u16();
        ByteView der = r.bytes(size);
        // Each entry must carry its own index, so a key cannot end up under another pair's number.
        if (r.failed() || number != pair || der.empty())
            return CORVSEC_FAIL(Code::store_corrupt, "private.dat: a private key entry is malformed");
        ders[pair].assign(der.begin(), der.end());
    }
    if (!r.at_end()) return CORVSEC_FAIL(Code::store_corrupt, "private.dat: bytes after the last private key");
    out = std::move(ders);
    return Code::ok;
}

Bytes encode_tries(const StoreId &store_id, const TryState &state) {
    Bytes file;
    Writer<Bytes> w(file);
    // The tries left take the header byte that holds the profile in the other files, so the value
    // has to fit in one byte.
    write_header(w, kTriesMagic, kTriesVersion, static_cast<std::uint8_t>(state.tries_left));
    w.bytes(store_id);
    w.u32(state.admin_failures);
    // The 64-bit value goes out as two halves, high first: 0x100000002 is written as 1, then 2.
    w.u32(static_cast<std::uint32_t>(state.last_admin_failure >> 32));
    w.u32(static_cast<std::uint32_t>(state.last_admin_failure));
    append_trailer(file);
    return file;
}

Code decode_tries(ByteView file, const StoreId &store_id, bool accept_version_1, TryState &out) {
    ByteView content;
    // Either version's size passes here, as the version is not known yet. The at_end() check below
    // makes sure that size and version agree.
    if ((file.size() != kTriesFileSize && file.size() != kTriesFileSizeVersion1) || !strip_trailer(file, content))
        return CORVSEC_FAIL(Code::store_corrupt, "tries.dat: wrong size or SHA-256 trailer");
    Reader r(content);
    std::uint8_t version = 0, tries = 0;
    // Allows 1 to 2 when version 1 is accepted and only 2 otherwise, so an old counter cannot
    // stand in for a bound one.
    const Versions versions{accept_version_1 ? kTriesVersion1 : kTriesVersion, kTriesVersion};
    if (!read_header(r, kTriesMagic, versions, version, tries) || tries > kMaxTries)
        return CORVSEC_FAIL(Code::store_corrupt, "tries.dat: unknown magic, version or try count");
    TryState state;
    state.tries_left = tries;
    // A version 1 counter has no failure record, so those fields keep TryState's defaults.
    if (version == kTriesVersion) {
        StoreId owner{};
        r.array(owner);
        state.admin_failures = r.u32();
        // Read in a statement of its own because the operands of | have no fixed order of
        // evaluation. Being 64 bits wide, it can be shifted by 32 without losing bits.
        const std::uint64_t high = r.u32();
        state.last_admin_failure = high << 32 | r.u32();
        if (r.failed() || owner != store_id) return CORVSEC_FAIL(Code::store_corrupt, "tries.dat is bound to another store");
    }
    if (!r.at_end()) return CORVSEC_FAIL(Code::store_corrupt, "tries.dat: its size does not match its version");
    out = state;
    return Code::ok;
}

}  // namespace corvsec::store
