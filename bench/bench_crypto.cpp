// Throughput of the crypto layer: hashes in a state area, DES and triple-DES
// CBC, the CBC-MAC, and RSA private- and public-key operations per key size.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/des.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"

namespace corvsec::crypto {
namespace {

Bytes message(std::size_t size) {
    Bytes m(size);
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i * 7);
    return m;
}

// Every call's code is checked: a failing call would time nothing.
void check(benchmark::State &state, Code code) {
    if (code != Code::ok) state.SkipWithError("a call failed");
}

void hash_throughput(benchmark::State &state, HashAlgorithm algorithm) {
    const Bytes data = message(static_cast<std::size_t>(state.range(0)));
    std::array<std::uint8_t, kSha1StateSize> area{};
    for (auto _ : state) {
        check(state, hash_start(algorithm, area));
        check(state, hash_update(algorithm, area, data));
        check(state, hash_finish(algorithm, area));
        benchmark::DoNotOptimize(area.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha1(benchmark::State &state) { hash_throughput(state, HashAlgorithm::sha1); }
void BM_Mdc2(benchmark::State &state) { hash_throughput(state, HashAlgorithm::des_mdc); }
BENCHMARK(BM_Sha1)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Mdc2)->Arg(64)->Arg(64 << 10);

// Small pieces: the cost of validating and rewriting the state area per call.
void BM_Sha1SmallUpdates(benchmark::State &state) {
    const Bytes piece = message(16);
    std::array<std::uint8_t, kSha1StateSize> area{};
    check(state, hash_start(HashAlgorithm::sha1, area));
    for (auto _ : state) check(state, hash_update(HashAlgorithm::sha1, area, piece));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_Sha1SmallUpdates);

void cbc_throughput(benchmark::State &state, CipherAlgorithm algorithm, bool encrypt) {
    const Bytes key = message(key_size(algorithm));
    const Bytes iv = message(kIvSize);
    const Bytes plain = message(static_cast<std::size_t>(state.range(0)));
    SecretBytes cipher;
    check(state, cbc_encrypt(algorithm, key, iv, plain, cipher));
    SecretBytes out;
    out.reserve(plain.size() + 8);
    for (auto _ : state) {
        out.clear();
        if (encrypt)
            check(state, cbc_encrypt(algorithm, key, iv, plain, out));
        else
            check(state, cbc_decrypt(algorithm, key, iv, cipher, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DesCbcEncrypt(benchmark::State &s) { cbc_throughput(s, CipherAlgorithm::des, true); }
void BM_DesCbcDecrypt(benchmark::State &s) { cbc_throughput(s, CipherAlgorithm::des, false); }
void BM_TripleDesCbcEncrypt(benchmark::State &s) { cbc_throughput(s, CipherAlgorithm::triple_des, true); }
void BM_TripleDesCbcDecrypt(benchmark::State &s) { cbc_throughput(s, CipherAlgorithm::triple_des, false); }
BENCHMARK(BM_DesCbcEncrypt)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_DesCbcDecrypt)->Arg(64 << 10);
BENCHMARK(BM_TripleDesCbcEncrypt)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_TripleDesCbcDecrypt)->Arg(64 << 10);

void BM_DesCbcMac(benchmark::State &state) {
    const Bytes key = message(8), iv(8, 0);
    const Bytes data = message(static_cast<std::size_t>(state.range(0)));
    std::array<std::uint8_t, 8> seal{};
    for (auto _ : state) {
        CbcMac mac;
        if (mac.start(CipherAlgorithm::des, key, iv) != Code::ok || mac.update(data) != Code::ok ||
            mac.finish(seal) != Code::ok)
            state.SkipWithError("CBC-MAC failed");
        benchmark::DoNotOptimize(seal.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DesCbcMac)->Arg(64 << 10);

const RsaKey &rsa_key(int bits) {
    static std::unique_ptr<RsaKey> keys[2];
    auto &key = keys[bits == 512 ? 0 : 1];
    if (!key && RsaKey::generate(bits, key) != Code::ok) std::abort();
    return *key;
}

// range(0): key bits; range(1): data bytes (short = recovery, long = PSS).
void BM_RsaSign(benchmark::State &state) {
    const RsaKey &key = rsa_key(static_cast<int>(state.range(0)));
    const Bytes data = message(static_cast<std::size_t>(state.range(1)));
    Bytes signature;
    for (auto _ : state) {
        check(state, sign(key, data, signature));
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_RsaSign)->Args({512, 32})->Args({512, 63})->Args({1024, 98})->Args({1024, 200});

void BM_RsaVerify(benchmark::State &state) {
    const RsaKey &key = rsa_key(static_cast<int>(state.range(0)));
    const Bytes data = message(static_cast<std::size_t>(state.range(1)));
    Bytes signature, recovered;
    check(state, sign(key, data, signature));
    for (auto _ : state) {
        check(state, verify(key, data, signature, recovered));
        benchmark::DoNotOptimize(recovered.data());
    }
}
BENCHMARK(BM_RsaVerify)->Args({512, 32})->Args({1024, 98})->Args({1024, 200});

void BM_RsaKeyGeneration(benchmark::State &state) {
    for (auto _ : state) {
        std::unique_ptr<RsaKey> key;
        check(state, RsaKey::generate(static_cast<int>(state.range(0)), key));
        benchmark::DoNotOptimize(key.get());
    }
}
BENCHMARK(BM_RsaKeyGeneration)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_EnvelopeOpen(benchmark::State &state) {
    const RsaKey &key = rsa_key(static_cast<int>(state.range(0)));
    Bytes envelope;
    check(state, envelope_seal(key, message(24), envelope));
    SecretBytes block, material;
    for (auto _ : state) {
        check(state, envelope_open(key, envelope, block, material));
        benchmark::DoNotOptimize(material.data());
    }
}
BENCHMARK(BM_EnvelopeOpen)->Arg(512)->Arg(1024);

void BM_DepositMatches(benchmark::State &state) {
    const RsaKey &key = rsa_key(1024);
    const Bytes record = message(24);
    Bytes deposit;
    check(state, deposit_make(key, record, deposit));
    for (auto _ : state) benchmark::DoNotOptimize(deposit_matches(key, record, deposit));
}
BENCHMARK(BM_DepositMatches);

}  // namespace
}  // namespace corvsec::crypto
