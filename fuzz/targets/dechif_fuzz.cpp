// Ciphertexts through the C interface: D_DECHIF from memory or a file, to
// memory or a file. Properties:
//  - D_DECHIF gives 0 exactly for the ciphertexts that decipher with valid
//    PKCS#7 padding (checked here on OpenSSL's unpadded decryption), and
//    otherwise 12, whatever the input and output locations (but a whole file
//    of more than CORVSEC_MAX_MEMORY_OUTPUT bytes into memory is code 1);
//  - what it deciphers is that plaintext, and enciphered again with D_CHIF
//    under the same key and IV it gives back the ciphertext itself;
//  - on failure the length cell is 0, a memory output holds only zeros, a
//    file output is not made, and no other file is left in the folder;
//  - a memory output never receives more than the input's length (the buffer
//    is exactly that long).
//
// Input: byte 0: bit 0 triple DES, bit 1 input from a file, bit 2 output to
// a file, bit 3 a file input given with its length (else length 0: the whole
// file); 24 bytes: key (8 or 16 bytes used) and IV (the last 8); then the
// ciphertext.
#include "corvsec.h"
#include "fuzz_support.h"

using namespace corvsec;
namespace fs = std::filesystem;

namespace {

struct Location {
    std::int32_t kind = CORVSEC_LOCATION_MEMORY;
    std::int32_t name_length = 0;
    std::string path;
};

Location file_location(const fs::path &path) {
    return {CORVSEC_LOCATION_FILE, fuzz::length_of(fuzz::view(path.string())), path.string()};
}

bool only_files_left(std::initializer_list<fs::path> allowed) {
    for (const fs::directory_entry &entry : fs::directory_iterator(fuzz::scratch_dir())) {
        if (std::find(allowed.begin(), allowed.end(), entry.path()) == allowed.end()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t variant = in.byte();
    const bool triple = (variant & 1) != 0;
    const fuzz::CipherKey cipher_key = fuzz::read_cipher_key(in, triple);
    const ByteView key = cipher_key.key(), iv = cipher_key.iv();
    const std::int32_t key_length = fuzz::length_of(key);
    const ByteView cipher = in.rest();
    const std::int32_t algorithm = triple ? CORVSEC_CIPHER_TRIPLE_DES : CORVSEC_CIPHER_DES;

    const fs::path in_path = fuzz::scratch_dir() / "in.bin";
    const fs::path out_path = fuzz::scratch_dir() / "out.bin";
    std::error_code error;
    fs::remove(in_path, error);
    fs::remove(out_path, error);

    Location input;
    Bytes input_bytes(cipher.begin(), cipher.end());
    input_bytes.reserve(1);  // an address even when empty
    std::int32_t in_length = fuzz::length_of(cipher);
    if ((variant & 2) != 0) {
        fuzz::write_file(in_path, cipher);
        input = file_location(in_path);
        if ((variant & 8) == 0) in_length = 0;
    }
    Location output;
    if ((variant & 4) != 0) output = file_location(out_path);
    std::vector<std::uint8_t> memory_out(cipher.size());
    memory_out.reserve(1);

    const void *in_address = input.kind == CORVSEC_LOCATION_FILE ? static_cast<const void *>(input.path.c_str())
                                                                  : input_bytes.data();
    void *out_address = output.kind == CORVSEC_LOCATION_FILE ? static_cast<void *>(output.path.data())
                                                             : memory_out.data();
    std::uint8_t status = 0xff;
    std::int32_t out_length = -1;
    D_DECHIF(&status, algorithm, CORVSEC_CIPHER_MODE, key_length, 8, cipher_key.key_and_iv.data(), in_length,
             input.name_length, input.kind, in_address, &out_length, output.name_length, output.kind,
             out_address);

    Bytes plain;
    const bool over_cap = in_length == 0 && input.kind == CORVSEC_LOCATION_FILE &&
                          output.kind == CORVSEC_LOCATION_MEMORY && cipher.size() > CORVSEC_MAX_MEMORY_OUTPUT;
    const bool valid = !over_cap && fuzz::reference_cbc_decrypt(triple, key, iv, cipher, plain);
    FUZZ_CHECK(status == (valid ? CORVSEC_OK : over_cap ? CORVSEC_BAD_ARGUMENT : CORVSEC_BAD_FORMAT));
    FUZZ_CHECK(only_files_left({in_path, out_path}));
    if (!valid) {
        FUZZ_CHECK(out_length == 0);
        FUZZ_CHECK(!fs::exists(out_path, error));
        FUZZ_CHECK(std::all_of(memory_out.begin(), memory_out.end(), [](std::uint8_t b) { return b == 0; }));
        return 0;
    }
    FUZZ_CHECK(out_length == fuzz::length_of(plain));
    const Bytes got = output.kind == CORVSEC_LOCATION_FILE
                          ? fuzz::read_file(out_path)
                          : Bytes(memory_out.begin(), memory_out.begin() + out_length);
    FUZZ_CHECK(got == plain);

    std::vector<std::uint8_t> again((plain.size() / 8 + 1) * 8);
    plain.reserve(1);
    std::int32_t again_length = -1;
    D_CHIF(&status, algorithm, CORVSEC_CIPHER_MODE, key_length, 8, cipher_key.key_and_iv.data(),
           fuzz::length_of(plain), 0, CORVSEC_LOCATION_MEMORY, plain.data(), &again_length, 0,
           CORVSEC_LOCATION_MEMORY, again.data());
    FUZZ_CHECK(status == CORVSEC_OK);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), cipher.begin(), cipher.end()));
    return 0;
}
