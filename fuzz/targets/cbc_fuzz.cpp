// The DES-CBC layer (crypto/des.h): CbcCipher streamed in pieces cut where
// the fuzzer says, the one-shot forms and the CBC-MAC. Properties:
//  - deciphering in pieces gives the same answer and plaintext as the
//    one-shot form, and both accept exactly the ciphertexts with valid PKCS#7
//    padding (checked here on OpenSSL's unpadded decryption);
//  - an accepted ciphertext enciphers back to itself;
//  - enciphering in pieces gives OpenSSL's CBC of the PKCS#7-padded data,
//    and deciphers back to the data;
//  - the seal is the last block of the CBC of the data filled with zeros to
//    a positive number of blocks, however the data is cut;
//  - after finish() a cipher refuses more data and a second finish().
//
// Input: byte 0: bit 0 triple DES; 24 bytes: key (8 or 16 bytes used) and
// IV (the last 8); a count of cuts (at most 7) and as many 2-byte cut
// positions; then the data.
#include <array>
#include <vector>

#include "crypto/des.h"
#include "fuzz_support.h"

using namespace corvsec;
using crypto::CipherAlgorithm;

namespace {

std::vector<ByteView> cut(ByteView data, std::vector<std::size_t> cuts) {
    for (std::size_t &at : cuts) at = data.empty() ? 0 : at % (data.size() + 1);
    std::sort(cuts.begin(), cuts.end());
    std::vector<ByteView> pieces;
    std::size_t from = 0;
    for (std::size_t at : cuts) {
        pieces.push_back(data.subspan(from, at - from));
        from = at;
    }
    pieces.push_back(data.subspan(from));
    return pieces;
}

Code stream(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv,
            const std::vector<ByteView> &pieces, SecretBytes &out) {
    crypto::CbcCipher cipher;
    FUZZ_CHECK(cipher.start(algorithm, encrypt, key, iv) == Code::ok);
    for (ByteView piece : pieces) FUZZ_CHECK(cipher.update(piece, out) == Code::ok);
    const Code code = cipher.finish(out);
    const std::uint8_t byte = 0;
    FUZZ_CHECK(cipher.update(ByteView(&byte, 1), out) == Code::bad_argument);
    FUZZ_CHECK(cipher.finish(out) == Code::bad_argument);
    return code;
}

bool same(const SecretBytes &a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const bool triple = (in.byte() & 1) != 0;
    const CipherAlgorithm algorithm = triple ? CipherAlgorithm::triple_des : CipherAlgorithm::des;
    const fuzz::CipherKey cipher_key = fuzz::read_cipher_key(in, triple);
    const ByteView key = cipher_key.key(), iv = cipher_key.iv();
    std::vector<std::size_t> cuts(in.byte() % 8);
    for (std::size_t &at : cuts) at = in.u16();
    const ByteView message = in.rest();
    const std::vector<ByteView> pieces = cut(message, cuts);

    SecretBytes streamed, once;
    const Code streamed_code = stream(algorithm, false, key, iv, pieces, streamed);
    const Code once_code = crypto::cbc_decrypt(algorithm, key, iv, message, once);
    Bytes plain;
    const bool valid = fuzz::reference_cbc_decrypt(triple, key, iv, message, plain);
    FUZZ_CHECK(streamed_code == once_code);
    FUZZ_CHECK(once_code == (valid ? Code::ok : Code::bad_format));
    if (valid) {
        FUZZ_CHECK(same(streamed, plain) && same(once, plain));
        SecretBytes again;
        FUZZ_CHECK(crypto::cbc_encrypt(algorithm, key, iv, plain, again) == Code::ok);
        FUZZ_CHECK(same(again, message));
    } else {
        FUZZ_CHECK(once.empty());
    }

    Bytes padded(message.begin(), message.end());
    padded.resize((message.size() / 8 + 1) * 8, static_cast<std::uint8_t>(8 - message.size() % 8));
    SecretBytes enciphered;
    FUZZ_CHECK(stream(algorithm, true, key, iv, pieces, enciphered) == Code::ok);
    FUZZ_CHECK(same(enciphered, fuzz::reference_cbc(triple, true, key, iv, padded)));
    SecretBytes deciphered;
    FUZZ_CHECK(crypto::cbc_decrypt(algorithm, key, iv, ByteView(enciphered), deciphered) == Code::ok);
    FUZZ_CHECK(same(deciphered, message));

    crypto::CbcMac mac;
    FUZZ_CHECK(mac.start(algorithm, key, iv) == Code::ok);
    for (ByteView piece : pieces) FUZZ_CHECK(mac.update(piece) == Code::ok);
    std::array<std::uint8_t, 8> seal{};
    FUZZ_CHECK(mac.finish(seal) == Code::ok);
    Bytes zero_filled(message.begin(), message.end());
    zero_filled.resize(std::max<std::size_t>(1, (message.size() + 7) / 8) * 8, 0);
    const Bytes chain = fuzz::reference_cbc(triple, true, key, iv, zero_filled);
    FUZZ_CHECK(std::equal(seal.begin(), seal.end(), chain.end() - 8));
    return 0;
}
