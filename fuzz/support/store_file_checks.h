// The properties every key store file decoder keeps, for the store file
// targets. The fuzzer's first byte picks a variant: bit 0 set replaces the
// last 32 bytes by the SHA-256 of the rest, so that mutated contents get past
// the trailer and reach the field checks; the other bits choose the byte mask
// of the tampering check.
//
//  - decoding gives ok or store_corrupt, and leaves its output untouched on
//    failure;
//  - a file that decodes re-encodes to exactly its bytes (the encoding is
//    canonical: no two files decode to the same content);
//  - a file that decodes no longer decodes once any one byte is changed, a
//    byte is cut off its end or one is added.
#pragma once

#include <algorithm>

#include "fuzz_support.h"
#include "store/store_crypto.h"
#include "store/store_layout.h"

namespace corvsec::fuzz {

// The store id of the tries.dat seeds and target.
inline constexpr store::StoreId kFuzzStoreId{0x53, 0x54, 0x4f, 0x52, 0x45, 0x2d, 0x49, 0x44,
                                             0x2d, 0x46, 0x4f, 0x52, 0x2d, 0x46, 0x55, 0x5a};

// Checks the properties above and returns the file it checked (the input
// after the variant byte, its trailer made again when asked).
template <class Decoded, class Decode, class Encode>
Bytes check_store_file(const std::uint8_t *data, std::size_t size, Decode decode, Encode encode) {
    FuzzInput in(data, size);
    const std::uint8_t variant = in.byte();
    const ByteView given = in.rest();
    Bytes file(given.begin(), given.end());
    if ((variant & 1) != 0 && file.size() >= store::kSha256Size) {
        const std::size_t content = file.size() - store::kSha256Size;
        const store::Digest digest = store::sha256(ByteView(file).first(content));
        std::copy(digest.begin(), digest.end(), file.begin() + static_cast<std::ptrdiff_t>(content));
    }

    const Bytes untouched = encode(Decoded{});
    Decoded decoded{};
    const Code code = decode(file, decoded);
    FUZZ_CHECK(code == Code::ok || code == Code::store_corrupt);
    if (code != Code::ok) {
        FUZZ_CHECK(encode(decoded) == untouched);
        return file;
    }
    FUZZ_CHECK(encode(decoded) == file);

    const std::uint8_t mask = static_cast<std::uint8_t>((variant >> 1) | 1);
    Bytes changed = file;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        changed[i] ^= mask;
        Decoded other{};
        FUZZ_CHECK(decode(changed, other) == Code::store_corrupt);
        changed[i] ^= mask;
    }
    Decoded other{};
    FUZZ_CHECK(decode(ByteView(file).first(file.size() - 1), other) == Code::store_corrupt);
    changed.push_back(0);
    FUZZ_CHECK(decode(changed, other) == Code::store_corrupt);
    return file;
}

}  // namespace corvsec::fuzz
