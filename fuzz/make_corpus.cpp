// Writes the seed corpora of the fuzz targets: for each target a few valid
// inputs and a few near-valid ones, in FOLDER/<target>/. The keys and stores
// it makes are fresh and thrown away; no target depends on them (the targets
// sign, encipher or make stores with keys of their own).
//
//   fuzz_make_corpus FOLDER
#include <cstdio>
#include <string>

#include "corvsec.h"
#include "crypto/des.h"
#include "crypto/hash.h"
#include "device/accreditation.h"
#include "fuzz_support.h"
#include "store/store_layout.h"
#include "store_file_checks.h"
#include "token/token_layout.h"

using namespace corvsec;
using device::Profile;
namespace fs = std::filesystem;

namespace {

// Set by main before the first seed is written; seed() puts every target's folder below it.
fs::path g_root;

// Copies the pieces in order, so temporaries such as one(0) need to live only until the call
// returns.
Bytes cat(std::initializer_list<ByteView> pieces) {
    Bytes out;
    for (ByteView piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

Bytes one(std::uint8_t byte) { return Bytes{byte}; }

// The target and name together make the path, so two seeds of one target need different names. An
// existing folder is no error for create_directories.
void seed(const std::string &target, const std::string &name, ByteView bytes) {
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    fuzz::write_file(dir / name, bytes);
}

// Starts the name of each per-profile seed, which keeps the two passes of main's loop from writing
// to the same paths.
const char *profile_name(Profile profile) { return profile == Profile::short_key ? "short" : "long"; }
// Goes into bit 0 of the leading variant byte; the other choices are ORed in above it.
std::uint8_t short_bit(Profile profile) { return profile == Profile::short_key ? 1 : 0; }

struct StoreFiles {
    Bytes public_file, private_file, tries_file;
};

// Makes a store on disk and reads its three files back, so that callers edit copies in memory.
// Each store needs its own `name`, since that is its folder under the scratch directory.
StoreFiles make_store(Profile profile, const std::string &name) {
    const fs::path dir = fuzz::scratch_dir() / name;
    fuzz::create_test_store(dir, profile);
    return {fuzz::read_file(dir / store::kPublicFileName), fuzz::read_file(dir / store::kPrivateFileName),
            fuzz::read_file(dir / store::kTriesFileName)};
}

void store_seeds(Profile profile) {
    const std::string p = profile_name(profile);
    const StoreFiles files = make_store(profile, p);
    // A second store of the same profile, whose files are put in whole for the first one's in the
    // last three seeds.
    const StoreFiles other = make_store(profile, p + "-other");

    seed("store_public", p + "-valid", cat({one(0), files.public_file}));
    Bytes wrong_count = files.public_file;
    // The offset comes to 184 bytes plus the profile's public field. It follows the public file's
    // layout by hand: if a part before the count changes size, this edits some other byte and the
    // seed no longer holds what its name says.
    wrong_count[8 + 16 + 2 + device::public_field_size(profile) + 24 + 2 + 132] = 3;  // accreditation count
    seed("store_public", p + "-three-accreditations", cat({one(1), wrong_count}));
    seed("store_private", p + "-valid", cat({one(0), files.private_file}));
    Bytes cut = files.private_file;
    // The sizes are unsigned, so this relies on a private file of at least 40 bytes.
    cut.resize(cut.size() - 40);
    seed("store_private", p + "-cut", cat({one(1), cut}));

    const std::uint8_t s = short_bit(profile);
    seed("store_open", p + "-unchanged", one(s));
    const std::uint8_t edit[] = {0x00, 0x30, 0x01};
    for (std::uint8_t file = 0; file < 3; ++file) {
        const std::string name = file == 0 ? "public" : file == 1 ? "private" : "tries";
        // Bit 0 of the variant byte is the profile and bits 1 and 2 the file (0 public, 1 private,
        // 2 tries). The cut seeds add 16 and the seeds with another store's file add 8: cutting
        // the tries file of a short-key store gives 1 | 4 | 16 = 21.
        seed("store_open", p + "-" + name + "-edit", cat({one(static_cast<std::uint8_t>(s | file << 1)), ByteView(edit)}));
        seed("store_open", p + "-" + name + "-cut", cat({one(static_cast<std::uint8_t>(s | file << 1 | 16)), Bytes{0x00, 0x20}}));
    }
    seed("store_open", p + "-public-of-another", cat({one(s | 8), other.public_file}));
    seed("store_open", p + "-private-of-another", cat({one(s | 2 | 8), other.private_file}));
    seed("store_open", p + "-tries-of-another", cat({one(s | 4 | 8), other.tries_file}));
}

void tries_seeds() {
    for (int tries = 0; tries <= store::kMaxTries; ++tries)
        seed("store_tries", std::to_string(tries),
             cat({one(0), store::encode_tries(fuzz::kFuzzStoreId, store::TryState{tries, 0, 0})}));
    seed("store_tries", "admin-failures",
         cat({one(0), store::encode_tries(fuzz::kFuzzStoreId, store::TryState{3, 2, 1700000000})}));
    Bytes four = store::encode_tries(fuzz::kFuzzStoreId, store::TryState{4, 0, 0});
    seed("store_tries", "4", cat({one(0), four}));
    // Byte 4 follows the four-byte magic, as in version_1 below. The seed with 4 tries is already
    // written, so changing the buffer in place does not touch it.
    four[4] = 3;  // version 3, trailer made again by variant bit 0
    seed("store_tries", "version-3", cat({one(1), four}));
    // Version 1: the header with the tries, then the trailer.
    Bytes version_1 = {'C', 'V', 'S', 'T', 1, 2, 0, 0};
    // The digest covers just the eight header bytes, so it must be taken before it is appended to
    // the same buffer.
    const store::Digest digest = store::sha256(version_1);
    version_1.insert(version_1.end(), digest.begin(), digest.end());
    seed("store_tries", "version-1", cat({one(0), version_1}));
}

void accreditation_seeds(Profile profile) {
    const std::string p = profile_name(profile);
    // Key 0 plays the authority and key 1 the subject, both of the profile's size.
    const crypto::RsaKey &authority = fuzz::process_key(device::key_bits(profile), 0);
    const Bytes field = fuzz::process_key(device::key_bits(profile), 1).public_field();
    const std::uint8_t serial[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int number : {0, 9}) {
        Bytes a;
        device::AccreditationSubject subject{number, field, ByteView(serial), 1700000000};
        // A seed that cannot be made stops the program, rather than leaving a corpus with a gap in
        // it.
        if (device::make_accreditation(authority, profile, subject, a) != Code::ok) std::abort();
        const std::string n = std::to_string(number);
        // Both seeds carry the same accreditation; only bit 1 of the variant byte tells them
        // apart.
        seed("accreditation", p + "-" + n + "-signed", cat({one(short_bit(profile) | 2), a}));
        seed("accreditation", p + "-" + n + "-as-is", cat({one(short_bit(profile)), a}));
    }
}

// 00 02, `padding` nonzero bytes, 00, the material; filled to k with the
// material's end.
Bytes type2_block(std::size_t k, std::size_t material) {
    Bytes block{0x00, 0x02};
    // The size counts the two bytes already there, so the padding is k - material - 3 bytes: for k
    // = 128 and 16 bytes of material, 109 of them, then 00 at index 111 and the material from 112
    // to 127. `material` must not exceed k - 3, or the leading 00 02 would be cut or the
    // subtraction wrap.
    block.resize(k - material - 1, 0x5a);
    block.push_back(0x00);
    for (std::size_t i = 0; i < material; ++i) block.push_back(static_cast<std::uint8_t>(i + 1));
    return block;
}

void envelope_seeds(Profile profile) {
    const std::string p = profile_name(profile);
    const std::size_t k = device::modulus_size(profile);
    const std::uint8_t s = short_bit(profile);
    // 16 and 24 bytes match a key and IV as cipher_seeds lays them out: 8 + 8 for DES, 16 + 8 for
    // triple DES.
    seed("envelope", p + "-des", cat({one(s), type2_block(k, 16)}));
    seed("envelope", p + "-triple-des", cat({one(s), type2_block(k, 24)}));
    seed("envelope", p + "-empty-material", cat({one(s), type2_block(k, 0)}));
    // Material of k - 10 bytes leaves 10 for the rest: 00 02, seven padding bytes and 00. That is
    // one fewer than the eight that PKCS#1 v1.5 asks for.
    Bytes short_padding = type2_block(k, k - 10);
    seed("envelope", p + "-seven-padding-bytes", cat({one(s), short_padding}));
    Bytes type1 = type2_block(k, 16);
    // Only the block type changes; the padding stays 0x5a, where a true type-1 block has 0xff.
    type1[1] = 0x01;
    seed("envelope", p + "-type-1", cat({one(s), type1}));
}

void signature_seeds(Profile profile) {
    const std::string p = profile_name(profile);
    const std::uint8_t s = short_bit(profile);
    const std::size_t k = device::modulus_size(profile);
    // 20 bytes fit a PKCS#1 block under either modulus, while k bytes leave no room for padding,
    // so the two lengths reach both signature schemes.
    const Bytes short_data(20, 0x41), long_data(k, 0x42);
    for (std::uint8_t made : {2, 4}) {
        const std::string by = made == 2 ? "signed" : "authenticated";
        seed("signature", p + "-" + by + "-short", cat({one(s | made), one(20), short_data}));
        // The data's length travels in one byte, so k must stay below 256.
        seed("signature", p + "-" + by + "-long", cat({one(s | made), one(static_cast<std::uint8_t>(k)), long_data}));
        seed("signature", p + "-" + by + "-edited", cat({one(s | made), one(20), short_data, Bytes{5, 0x10}}));
    }
    Bytes block{0x00, 0x01};
    // A well-formed block made by hand: for k = 128, 00 01 and 105 bytes of 0xff make 107, and the
    // 00 and 20 data bytes fill it to 128. It is not the result of any private-key operation.
    block.resize(k - 21, 0xff);
    block.push_back(0x00);
    block.insert(block.end(), short_data.begin(), short_data.end());
    seed("signature", p + "-type-1-block", cat({one(s), one(20), short_data, block}));
}

void deposit_seeds(Profile profile) {
    const std::string p = profile_name(profile);
    const std::uint8_t s = short_bit(profile);
    const Bytes record(22, 0x33);
    seed("deposit", p + "-made", cat({one(s | 2), one(22), record}));
    seed("deposit", p + "-edited", cat({one(s | 2), one(22), record, Bytes{7, 0x80}}));
    // The length byte and the record must use the same figure. For a 128-byte modulus it is 86;
    // for a 64-byte one it is 22, the size of the ordinary record above.
    seed("deposit", p + "-longest-record", cat({one(s | 2), one(static_cast<std::uint8_t>(device::modulus_size(profile) - 42)),
                                               Bytes(device::modulus_size(profile) - 42, 0x34)}));
    seed("deposit", p + "-raw", cat({one(s), one(22), record, Bytes(device::modulus_size(profile), 0x01)}));
}

void field_seeds() {
    for (int bits : {512, 1024}) {
        const Bytes field = fuzz::process_key(bits, 0).public_field();
        seed("public_field", std::to_string(bits), field);
        Bytes even = field;
        // Clears the lowest bit of the number that ends the field. An RSA modulus is a product of
        // odd primes, so an even one cannot be genuine.
        even.back() &= 0xfe;
        seed("public_field", std::to_string(bits) + "-even", even);
    }
    // The header's 0x0200 is 512, which agrees with the 64 bytes after it.
    Bytes four_byte_512 = cat({Bytes{0, 0, 2, 0}, Bytes(64, 0xc3)});
    seed("public_field", "512-with-4-byte-header", four_byte_512);
    // 0x0208 is 520, or 65 bytes, so header and length agree and the size itself is what is
    // unusual.
    Bytes odd_size = cat({Bytes{0, 0, 2, 8}, Bytes(65, 0xc3)});
    odd_size[4] = 0x01;
    seed("public_field", "520", odd_size);
}

void cipher_seeds() {
    const Bytes key_and_iv = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1, 0x01, 0x23, 0x45, 0x67,
                              0x89, 0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};
    // 24 characters, three whole DES blocks, so the padding takes a block of its own.
    const ByteView plain = fuzz::view("Now is the time for all ");
    for (bool triple : {false, true}) {
        const auto algorithm = triple ? crypto::CipherAlgorithm::triple_des : crypto::CipherAlgorithm::des;
        // The key is the first 8 or 16 bytes and the IV the last 8. DES leaves the middle 8
        // unused, yet all 24 are written to the seed, so its layout is the same for both
        // algorithms.
        const ByteView key = ByteView(key_and_iv).first(triple ? 16 : 8);
        const ByteView iv = ByteView(key_and_iv).last(8);
        SecretBytes cipher;
        if (crypto::cbc_encrypt(algorithm, key, iv, plain, cipher) != Code::ok) std::abort();
        const Bytes ciphertext(cipher.begin(), cipher.end());
        const std::string a = triple ? "triple-des" : "des";
        const std::uint8_t t = triple ? 1 : 0;
        // All even, which leaves bit 0 free for the algorithm.
        for (std::uint8_t where : {0, 2, 4, 6, 10, 14}) {
            seed("dechif", a + "-" + std::to_string(where), cat({one(t | where), key_and_iv, ciphertext}));
        }
        Bytes bad_padding = ciphertext;
        // CBC XORs each ciphertext block into the next block's plaintext, so a flip in the last
        // byte of the block before the last flips just that bit of the final padding byte; the
        // block it sits in decrypts to garbage.
        bad_padding[bad_padding.size() - 9] ^= 0x01;  // the last plaintext byte: its padding
        seed("dechif", a + "-bad-padding", cat({one(t), key_and_iv, bad_padding}));
        SecretBytes long_cipher;
        // The plaintext is exactly as long as the cap, so its padding takes the ciphertext past
        // it.
        if (crypto::cbc_encrypt(algorithm, key, iv, Bytes(CORVSEC_MAX_MEMORY_OUTPUT, 0x2e), long_cipher) != Code::ok)
            std::abort();
        seed("dechif", a + "-whole-file-past-the-cap", cat({one(t | 2), key_and_iv, Bytes(long_cipher.begin(), long_cipher.end())}));
        // 13 bytes are one whole DES block and five bytes of the next.
        seed("dechif", a + "-cut-block", cat({one(t), key_and_iv, ByteView(ciphertext).first(13)}));
        seed("cbc", a + "-whole", cat({one(t), key_and_iv, one(0), ciphertext}));
        // The byte after key_and_iv counts the two-byte numbers that follow: 3 and 17 here, 9 in
        // the next seed, none in the one before. None is a multiple of 8, so each falls inside a
        // block.
        seed("cbc", a + "-cut", cat({one(t), key_and_iv, one(2), Bytes{0, 3, 0, 17}, ciphertext}));
        seed("cbc", a + "-bad-padding", cat({one(t), key_and_iv, one(1), Bytes{0, 9}, bad_padding}));
    }
}

void hash_seeds() {
    for (bool sha1 : {false, true}) {
        const std::string a = sha1 ? "sha1" : "mdc";
        // The two algorithms differ in state size, so the buffer's length and the count's offset
        // are worked out from it.
        const std::size_t state = crypto::state_size(sha1 ? crypto::HashAlgorithm::sha1 : crypto::HashAlgorithm::des_mdc);
        const std::uint8_t s = sha1 ? 1 : 0;
        const Bytes zeros(state + 16, 0);
        // 56 bytes: with the 0x80 byte and the 8-byte length, SHA-1 needs 65 and so runs into a
        // second 64-byte block.
        const ByteView data = fuzz::view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
        seed("hash_state", a + "-fresh", cat({one(s), zeros, Bytes{0, 5}, data}));
        seed("hash_state", a + "-fresh-finish", cat({one(s | 8), zeros, Bytes{0, 3}, data}));
        seed("hash_state", a + "-fresh-empty", cat({one(s), zeros, Bytes{0, 0}}));
        Bytes flipped = zeros;
        flipped[60] = 0x01;
        seed("hash_state", a + "-flipped", cat({one(s), flipped, Bytes{0, 5}, data}));
        Bytes counted = zeros;
        // The count is stored high byte first in the eight bytes after the state, so its lowest
        // byte is at state + 7.
        counted[state + 7] = 3;  // a byte count of 3 in a rewritten header
        seed("hash_state", a + "-rewritten", cat({one(s | 4), counted, Bytes{0, 5}, data}));
        seed("hash_state", a + "-raw", cat({one(s | 2), Bytes(state + 16, 0x61), Bytes{0, 1}, data}));
    }
}

void devices_seeds() {
    seed("devices_file", "label", fuzz::view("# corvsec devices: one [NAME] section per token\n[CARD]\n"
                                             "module = softhsm2          # a p11-kit module name\n"
                                             "token = corvsec-test\n"));
    // Mixes CRLF with bare LF line ends, leaves out the spaces around '=' and has a token label
    // with a space in it.
    seed("devices_file", "serial-and-path", fuzz::view("[HSM-1]\r\nmodule = /usr/lib/softhsm/libsofthsm2.so\r\n"
                                                       "serial = 0123456789abcdef\r\n\n[CARD2]\nmodule=p11\ntoken=x y\n"));
    seed("devices_file", "both-label-and-serial", fuzz::view("[CARD]\nmodule = m\ntoken = t\nserial = s\n"));
    seed("devices_file", "relative-module", fuzz::view("[CARD]\nmodule = lib/x.so\ntoken = t\n"));
    seed("devices_file", "named-twice", fuzz::view("[A]\nmodule = m\ntoken = t\n[A]\nmodule = m\ntoken = u\n"));
    seed("devices_file", "disk", fuzz::view("[DISK]\nmodule = m\ntoken = t\n"));

    token::DeviceRecord record;
    record.id.fill(0x42);
    // No profile has been set yet, so this seed relies on a new DeviceRecord starting with the
    // long one.
    seed("device_record", "long", token::encode_device_record(record));
    record.profile = Profile::short_key;
    Bytes bytes = token::encode_device_record(record);
    seed("device_record", "short", bytes);
    bytes[5] = 3;
    seed("device_record", "profile-3", bytes);
    // The buffer still has 3 in byte 5, so this seed is both one byte short and marked with that
    // profile.
    bytes.pop_back();
    seed("device_record", "cut", bytes);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus FOLDER\n");
        return 2;
    }
    // Has to come before the calls below, which all write through seed().
    g_root = argv[1];
    for (Profile profile : {Profile::short_key, Profile::long_key}) {
        store_seeds(profile);
        accreditation_seeds(profile);
        envelope_seeds(profile);
        signature_seeds(profile);
        deposit_seeds(profile);
    }
    // These take no profile: they either do not depend on one or go through both key sizes or
    // algorithms themselves.
    tries_seeds();
    field_seeds();
    cipher_seeds();
    hash_seeds();
    devices_seeds();
    return 0;
}
