// RSA with public exponent 65537: keys, the public-key field, signatures,
// authenticators, key envelopes and escrow deposits.
//
// Public-key field: a big-endian header giving the modulus size in bits,
// followed by the modulus, big-endian, exactly modulus-size bytes long.
//   2-byte header: 512-bit keys  (66-byte field)
//   4-byte header: 1024-bit keys (132-byte field)
// The exponent is always 65537.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/kdf.h"

namespace corvsec::crypto {

namespace detail {
class RsaKeyParts;
}

// The key-file cost for codes protected at scrypt (2^log2_n, r, p): the same
// work, within the 32 MiB that OpenSSL lets the scrypt of an encrypted
// PKCS#8 key use (N halved and p doubled until it fits). ScryptCost{} (kdf.h)
// is this for the store's default cost (2^15, 8, 1).
ScryptCost key_file_cost(int log2_n, std::uint32_t r, std::uint32_t p);

// An RSA key, public or private. The OpenSSL contexts its operations need are
// made on first use and kept with the key for the next call; a key may be
// used from several threads at once.
class RsaKey {
public:
    // New key pair of `bits` (512 or 1024 here; any multiple of 8 >= 512 works).
    static Code generate(int bits, std::unique_ptr<RsaKey> &out);
    // Private key from its DER (PKCS#1 RSAPrivateKey) encoding; bad_format
    // for anything else (trailing bytes, public-only, exponent not 65537).
    static Code from_private_der(ByteView der, std::unique_ptr<RsaKey> &out);
    // Public key from a public-key field; bad_format when check_public_field
    // refuses it. The key's field is the one given, byte for byte.
    static Code from_public_field(ByteView field, std::unique_ptr<RsaKey> &out);
    // Reads only "ENCRYPTED PRIVATE KEY" PEM: bad_format when it is not one,
    // wrong_code when the passphrase does not decrypt it.
    static Code from_private_pem_encrypted(ByteView pem, std::string_view passphrase,
                                           std::unique_ptr<RsaKey> &out);

    RsaKey(std::unique_ptr<detail::RsaKeyParts> parts, bool has_private);
    // Frees the key's contexts and the key; OpenSSL clears a private key's
    // numbers as it frees them.
    ~RsaKey();
    RsaKey(const RsaKey &) = delete;
    RsaKey &operator=(const RsaKey &) = delete;

    int bits() const { return bits_; }
    std::size_t modulus_size() const { return modulus_size_; }  // bytes
    bool has_private() const { return has_private_; }
    // Field with a 2-byte (512-bit keys) or 4-byte header (other sizes): a
    // copy, and a view that lives as long as the key.
    Bytes public_field() const { return Bytes(field_.begin(), field_.end()); }
    ByteView field() const { return field_; }
    Code private_der(SecretBytes &out) const;
    // PEM, PKCS#8 encrypted under `passphrase` (for keys kept outside the store):
    // PBES2 with scrypt at `cost`, AES-256-CBC. Empty passphrase: bad_argument.
    Code private_pem_encrypted(std::string_view passphrase, SecretBytes &out,
                               const ScryptCost &cost = {}) const;
    // Makes the contexts of the private-key operations (signatures,
    // authenticators, envelopes) now, so that their first use does not pay
    // for them. bad_argument for a public key.
    Code prepare_private_operations() const;

    const detail::RsaKeyParts &parts() const { return *parts_; }

private:
    std::unique_ptr<detail::RsaKeyParts> parts_;
    ByteView field_;
    int bits_;
    std::size_t modulus_size_;
    bool has_private_;
};

// Header length of the field for a key of this many bits.
std::size_t field_header_size(int bits);
// Checks a public-key field without making a key of it: the header matches
// the field's size (66 bytes: 2-byte header announcing 512 bits; any other
// size: 4-byte header announcing another size), the size is within
// 512..16384 bits and the modulus has exactly that many bits and is odd.
// `bits` gets the size; bad_format (bits 0) when any of it fails. A field
// that passes is the one from_public_field() reads and public_field() gives
// back.
Code check_public_field(ByteView field, int &bits);
// The field of a key of `bits` bits with this big-endian modulus (exactly
// modulus-size bytes); no check of the modulus.
Bytes make_public_field(int bits, ByteView modulus);

// Signature. Data that fits the block with PKCS#1 v1.5 type-1 padding
// (length <= k - 11) is signed with message recovery: the raw data stands at
// the end of the block. Longer data is signed with RSASSA-PSS (SHA-1, 20-byte
// salt). The signature is k bytes.
Code sign(const RsaKey &key, ByteView data, Bytes &signature);
// Verifies a signature made by sign(); `recovered` gets the recovered data
// (recovery mode) or the SHA-1 digest (PSS mode). verification_failed on any
// mismatch. The mode follows from the data length alone. Signing needs the
// private key (bad_argument otherwise).
Code verify(const RsaKey &key, ByteView data, ByteView signature, Bytes &recovered);

// Public-key operation without padding: the whole recovered block, k bytes.
// The input must be exactly k bytes and below the modulus (bad_argument).
Code public_raw(const RsaKey &key, ByteView input, Bytes &block);

// Challenge authenticator: RSASSA-PSS (SHA-1, salt 20) over
// "corvsec authenticator\0" || SHA-1(challenge), a 42-byte message that
// sign() never covers with PSS, so authenticators and signatures cannot stand
// for each other (rsa_signature.cpp explains). verification_failed on mismatch.
Code authenticate(const RsaKey &key, ByteView challenge, Bytes &authenticator);
Code verify_authenticator(const RsaKey &key, ByteView challenge, ByteView authenticator);

// The parts of the signature and authenticator schemes a device that keeps
// its private keys elsewhere (a token) needs to produce the same results:
// data of at most k - 11 bytes is signed as a PKCS#1 v1.5 type-1 block over
// the raw data; anything else is RSASSA-PSS (MGF1 SHA-1, kPssSaltSize-byte
// salt) over a SHA-1 digest: of the data for a signature, of the
// authenticator message for an authenticator.
inline constexpr std::size_t kPssSaltSize = 20;
inline constexpr std::size_t kSha1Size = 20;
using Sha1Digest = std::array<std::uint8_t, kSha1Size>;
bool signs_with_recovery(std::size_t modulus_size, std::size_t data_size);
Code signature_digest(ByteView data, Sha1Digest &digest);
Code authenticator_digest(ByteView challenge, Sha1Digest &digest);

// Key envelope: PKCS#1 v1.5 encryption (type 2) of key material, 1 to k - 11
// bytes (bad_argument otherwise); the public key suffices.
Code envelope_seal(const RsaKey &key, ByteView material, Bytes &envelope);
// Opens an envelope: `block` gets the whole recovered k-byte block, `material`
// the bytes after its padding. bad_format when the envelope is not k bytes or
// not below the modulus, or the padding is wrong (both outputs left empty).
Code envelope_open(const RsaKey &key, ByteView envelope, SecretBytes &block,
                   SecretBytes &material);

// Escrow deposit: RSAES-OAEP (SHA-1) with a seed derived from the key field
// and the record, so that the same record under the same key always gives the
// same deposit and deposit_matches() can check it without the private key.
// Records of up to k - 42 bytes (86 for 1024-bit keys; bad_argument beyond).
Code deposit_make(const RsaKey &key, ByteView record, Bytes &deposit);
Code deposit_matches(const RsaKey &key, ByteView record, ByteView deposit);  // ok or verification_failed
// Opens a deposit with the escrow private key (standard OAEP decryption);
// bad_format when it does not decrypt.
Code deposit_open(const RsaKey &key, ByteView deposit, SecretBytes &record);

}  // namespace corvsec::crypto
