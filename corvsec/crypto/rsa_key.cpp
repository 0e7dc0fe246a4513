// RSA keys (exponent 65537) in the library's OpenSSL context, and the
// public-key field: a big-endian header giving the modulus size in bits (2
// bytes for 512-bit keys, 4 bytes otherwise) followed by the modulus,
// big-endian, exactly modulus-size bytes.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "core/failure.h"
#include "crypto/rsa_parts.h"

namespace corvsec::crypto {

namespace {

// The result holds 32 bits, so a view longer than 4 bytes would lose its top bytes. The one caller
// passes 2 or 4: 02 00 gives 512, 00 00 08 00 gives 2048.
std::uint32_t read_big_endian(ByteView bytes) {
    std::uint32_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

// Bits of a nonzero byte, 1 to 8; 0 for zero.
int bit_length(std::uint8_t byte) {
    int length = 0;
    for (; byte != 0; byte >>= 1) ++length;
    return length;
}

}  // namespace

// The header size as a function of the bit count. make_public_field, from_public_field and
// RsaKeyParts::modulus() all split the field with it, so it has to agree with check_public_field,
// which works from the field's size instead.
std::size_t field_header_size(int bits) { return bits == 512 ? 2 : 4; }

// `bits` is 0 on every failure and is set just before Code::ok. The checks build on one another:
// size before header, header before range, range before the length sum, length before the modulus
// bytes are looked at.
Code check_public_field(ByteView field, int &bits) {
    bits = 0;
    if (field.data() == nullptr) return CORVSEC_FAIL(Code::bad_format, "public-key field missing");
    // 66 bytes is the 512-bit form (2-byte header); every other size carries a
    // 4-byte header, and a 4-byte header may not announce 512 bits.
    const std::size_t header = field.size() == 66 ? 2 : 4;
    // Past this line first(header) is in range and at least one modulus byte follows it.
    if (field.size() <= header) return CORVSEC_FAIL(Code::bad_format, "public-key field too short");
    const std::uint32_t announced = read_big_endian(field.first(header));
    // Choosing the form by size is unambiguous: 66 bytes with a 4-byte header would leave 62 for
    // the modulus, at most 496 bits, which is below kMinRsaBits anyway.
    if (header == 2 ? announced != 512 : announced == 512)
        return CORVSEC_FAIL(Code::bad_format, "public-key field header does not fit its size");
    // The range check has to come before the length sum: an announced 0xFFFFFFFF plus 7 would wrap
    // to 6 and ask for a modulus of 0 bytes. It also makes the later cast to int lossless.
    if (announced < static_cast<std::uint32_t>(detail::kMinRsaBits) ||
        announced > static_cast<std::uint32_t>(detail::kMaxRsaBits))
        return CORVSEC_FAIL(Code::bad_format, "public-key field announces an unsupported key size");
    // Bits round up to whole bytes: 2048 needs 4 + 256 = 260 bytes, 1025 needs 4 + 129 = 133.
    if (field.size() != header + (announced + 7) / 8)
        return CORVSEC_FAIL(Code::bad_format, "public-key field size does not match its header");
    // Exactly `announced` bits: the leading byte holds the top bits, 1 to 8
    // of them, the highest set.
    const ByteView modulus = field.subspan(header);
    // For 2048 bits the remainder is 0, so the first byte must use all 8 bits (0x80 or more). For
    // 1025 the remainder is 1, so it must be exactly 0x01.
    const int leading = static_cast<int>(announced % 8 == 0 ? 8 : announced % 8);
    if (bit_length(modulus.front()) != leading)
        return CORVSEC_FAIL(Code::bad_format, "public-key field modulus is not of the announced size");
    if ((modulus.back() & 1) == 0) return CORVSEC_FAIL(Code::bad_format, "public-key field modulus is even");
    bits = static_cast<int>(announced);
    return Code::ok;
}

// Takes `modulus` as it comes: the caller must pass (bits + 7) / 8 bytes with no extra leading
// zeros, or the field would fail check_public_field.
Bytes make_public_field(int bits, ByteView modulus) {
    const std::size_t header = field_header_size(bits);
    Bytes field(header + modulus.size());
    // Fills the header from its last byte backwards. For 2048 (0x0800), i = 0 puts 00 in field[3],
    // i = 1 puts 08 in field[2], and the upper two bytes become 00.
    for (std::size_t i = 0; i < header; ++i)
        field[header - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(bits) >> (8 * i));
    std::copy(modulus.begin(), modulus.end(), field.begin() + static_cast<std::ptrdiff_t>(header));
    return field;
}

namespace detail {
namespace {

// Null when the key has no such number or it cannot be read; wrap_key turns that into bad_format.
Owned<BIGNUM> key_number(EVP_PKEY *pkey, const char *name) {
    Owned<BIGNUM> number;
    if (EVP_PKEY_get_bn_param(pkey, name, out_param(number)) != 1) return nullptr;
    return number;
}

}  // namespace

// `n` stays the caller's and is not checked here. Its size and oddness must already have been
// established, as check_public_field does for a field.
Code key_from_modulus(const Algorithms &set, const BIGNUM *n, Owned<EVP_PKEY> &pkey) {
    Owned<BIGNUM> e(BN_new());
    if (!e || BN_set_word(e.get(), RSA_F4) != 1) return Code::internal_error;
    Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return Code::internal_error;
    // The builder refers to `n` and `e` without copying them until this call, so both must stay
    // alive up to here.
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(set.context.get(), "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return Code::internal_error;
    if (EVP_PKEY_fromdata(ctx.get(), out_param(pkey), EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return Code::internal_error;
    return Code::ok;
}

namespace {

// The context must already be initialised for signing or verifying. The padding mode goes first
// because OpenSSL accepts the MGF1 digest and salt length only once PSS is selected.
bool set_pss(EVP_PKEY_CTX *ctx, const Algorithms &set) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx, set.sha1.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, set.sha1.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(kPssSaltSize)) == 1;
}

// In each case the init call comes first, since it fixes the operation the padding setting applies
// to. The && chain stops at the first failure, and lease() then drops the half-configured context.
bool set_up(EVP_PKEY_CTX *ctx, RsaOperation operation, const Algorithms &set) {
    switch (operation) {
        case RsaOperation::sign_type1:
            return EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
        case RsaOperation::sign_pss: return EVP_PKEY_sign_init(ctx) == 1 && set_pss(ctx, set);
        case RsaOperation::decrypt_raw:
            return EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
        // Verify-recover hands back the contents of the signed block for the caller to compare.
        // PSS blocks are salted and cannot be compared that way, so verify_pss uses the plain
        // verify operation.
        case RsaOperation::verify_type1:
            return EVP_PKEY_verify_recover_init(ctx) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
        case RsaOperation::verify_pss: return EVP_PKEY_verify_init(ctx) == 1 && set_pss(ctx, set);
        case RsaOperation::encrypt_raw:
            return EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
        case RsaOperation::encrypt_type2:
            return EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    }
    return false;
}

// `out` must have room for k bytes. It is left untouched when an argument is refused or no context
// can be leased, and wiped when the operation itself fails.
Code raw_operation(const RsaKey &key, bool use_private, ByteView value, std::uint8_t *out) {
    const std::size_t k = key.modulus_size();
    // Without padding the value is the RSA input itself, so it has to lie in 0..n-1; a value equal
    // to n is refused too.
    if (value.size() != k || !below_modulus(key, value)) return Code::bad_argument;
    if (use_private && !key.has_private()) return Code::bad_argument;
    ContextLease ctx;
    CORVSEC_TRY(key.parts().lease(use_private ? RsaOperation::decrypt_raw : RsaOperation::encrypt_raw, ctx));
    // In and out: the room in `out` going in, the bytes written coming back. Anything but k
    // afterwards counts as failure.
    std::size_t len = k;
    const bool ok = use_private ? EVP_PKEY_decrypt(ctx.get(), out, &len, value.data(), k) == 1
                                : EVP_PKEY_encrypt(ctx.get(), out, &len, value.data(), k) == 1;
    if (!ok || len != k) {
        // Emptying the lease makes its destructor skip give_back, so this context does not rejoin
        // the spares.
        ctx.discard();
        wipe(out, k);
        return Code::internal_error;
    }
    return Code::ok;
}

}  // namespace

// The context is null after discard() or a failed lease, and then there is nothing to return. The
// lease keeps a plain pointer to its key parts, so the key must outlive it.
ContextLease::~ContextLease() {
    if (owner_ != nullptr && context_) owner_->give_back(operation_, std::move(context_));
}

RsaKeyParts::RsaKeyParts(Owned<EVP_PKEY> pkey, Bytes field, int bits)
    : pkey_(std::move(pkey)), bits_(bits), field_(std::move(field)) {
    // Room for every spare now: giving a context back, from a lease's
    // destructor, never allocates.
    for (auto &spares : spares_) spares.reserve(kSpares);
}

RsaKeyParts::~RsaKeyParts() = default;

// A context already in `out` is freed, not returned to its key. On failure `out` is left with an
// owner but no context, which the destructor handles.
Code RsaKeyParts::lease(RsaOperation operation, ContextLease &out) const {
    out.discard();
    out.owner_ = this;
    out.operation_ = operation;
    {
        // The lock covers just the pop. Creating and setting up a context happens outside it, so a
        // slow set-up does not hold up other threads using the key.
        std::lock_guard<std::mutex> guard(mutex_);
        auto &spares = spares_[static_cast<std::size_t>(operation)];
        if (!spares.empty()) {
            out.context_ = std::move(spares.back());
            spares.pop_back();
            return Code::ok;
        }
    }
    const Algorithms *set = algorithms();
    if (set == nullptr) return Code::internal_error;
    Owned<EVP_PKEY_CTX> made(EVP_PKEY_CTX_new_from_pkey(set->context.get(), pkey_.get(), nullptr));
    if (!made || !set_up(made.get(), operation, *set)) return Code::internal_error;
    out.context_ = std::move(made);
    return Code::ok;
}

// When kSpares contexts are already waiting, the one passed in is freed with the parameter. If 17
// threads use one operation at once, the last context to come back is dropped.
void RsaKeyParts::give_back(RsaOperation operation, Owned<EVP_PKEY_CTX> context) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto &spares = spares_[static_cast<std::size_t>(operation)];
    if (spares.size() < kSpares) spares.push_back(std::move(context));
}

// Takes over `pkey` even on failure, and `out` is null unless the result is ok. `has_private` is
// the caller's word; it is not checked against the key's numbers.
Code wrap_key(Owned<EVP_PKEY> pkey, bool has_private, std::unique_ptr<RsaKey> &out) {
    out.reset();
    if (!pkey || EVP_PKEY_is_a(pkey.get(), "RSA") != 1) return Code::bad_format;
    Owned<BIGNUM> n = key_number(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    Owned<BIGNUM> e = key_number(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return Code::bad_format;
    const int bits = BN_num_bits(n.get());
    if (bits < kMinRsaBits || bits > kMaxRsaBits || !BN_is_odd(n.get()) || !BN_is_word(e.get(), RSA_F4))
        return Code::bad_format;
    Bytes modulus(static_cast<std::size_t>((bits + 7) / 8));
    // The buffer size comes from the number's own bit count, so it fits exactly and the leading
    // byte is nonzero, as the field format requires.
    if (BN_bn2binpad(n.get(), modulus.data(), static_cast<int>(modulus.size())) < 0) return Code::internal_error;
    out = std::make_unique<RsaKey>(
        std::make_unique<RsaKeyParts>(std::move(pkey), make_public_field(bits, modulus), bits), has_private);
    return Code::ok;
}

// With equal lengths and big-endian order, the first differing byte decides. Equal values give
// false, as does a length mismatch.
bool below_modulus(const RsaKey &key, ByteView value) {
    const ByteView n = key.parts().modulus();
    if (value.size() != n.size()) return false;
    for (std::size_t i = 0; i < n.size(); ++i)
        if (value[i] != n[i]) return value[i] < n[i];
    return false;
}

Code raw_public(const RsaKey &key, ByteView value, std::uint8_t *out) {
    return raw_operation(key, false, value, out);
}

Code raw_private(const RsaKey &key, ByteView value, std::uint8_t *out) {
    return raw_operation(key, true, value, out);
}

}  // namespace detail

// The members after parts_ read through it because the parameter is empty once moved from. Members
// initialise in declaration order, so parts_ must be declared ahead of them.
RsaKey::RsaKey(std::unique_ptr<detail::RsaKeyParts> parts, bool has_private)
    : parts_(std::move(parts)),
      field_(parts_->field()),
      bits_(parts_->bits()),
      modulus_size_(parts_->modulus().size()),
      has_private_(has_private) {}

RsaKey::~RsaKey() = default;

// Leaves at least one spare context for each private operation, so a later first use need not set
// one up. Threads working at the same time may still have to make their own.
Code RsaKey::prepare_private_operations() const {
    if (!has_private_) return Code::bad_argument;
    for (detail::RsaOperation operation :
         {detail::RsaOperation::sign_type1, detail::RsaOperation::sign_pss, detail::RsaOperation::decrypt_raw}) {
        // Declared inside the loop so that each context goes back to the key before the next
        // operation is leased.
        detail::ContextLease ctx;
        CORVSEC_TRY(parts_->lease(operation, ctx));
    }
    return Code::ok;
}

Code RsaKey::generate(int bits, std::unique_ptr<RsaKey> &out) {
    out.reset();
    if (bits < detail::kMinRsaBits || bits > detail::kMaxRsaBits || bits % 8 != 0) return Code::bad_argument;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    // EVP_RSA_gen() in the library's context; the exponent is OpenSSL's
    // default, 65537 (checked as the key is held).
    Owned<EVP_PKEY> pkey(EVP_PKEY_Q_keygen(set->context.get(), nullptr, "RSA", static_cast<std::size_t>(bits)));
    if (!pkey) return Code::internal_error;
    // A failed hold leaves `out` null, and the || keeps out->bits() from being reached then. The
    // held key has its own copy of the numbers; the generated `pkey` is freed on return.
    if (detail::hold_private_key(pkey.get(), out) != Code::ok || out->bits() != bits) {
        out.reset();
        return Code::internal_error;
    }
    return Code::ok;
}

// The result can only do public operations. Checking the field first means that the split below
// and the int cast of the modulus size work on known lengths, at most 2048 modulus bytes.
Code RsaKey::from_public_field(ByteView field, std::unique_ptr<RsaKey> &out) {
    out.reset();
    int bits = 0;
    CORVSEC_TRY(check_public_field(field, bits));
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return CORVSEC_FAIL(Code::internal_error, "OpenSSL algorithms unavailable");
    const ByteView modulus = field.subspan(field_header_size(bits));
    Owned<BIGNUM> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    if (!n) return CORVSEC_FAIL(Code::internal_error, "modulus not read into a number");
    Owned<EVP_PKEY> pkey;
    CORVSEC_TRY(detail::key_from_modulus(*set, n.get(), pkey));
    // The checked field is the key's own: nothing read back and encoded again.
    out = std::make_unique<RsaKey>(
        std::make_unique<detail::RsaKeyParts>(std::move(pkey), Bytes(field.begin(), field.end()), bits), false);
    return Code::ok;
}

}  // namespace corvsec::crypto
