// The C entry points as the console calls them: enciphering, sealing and
// hashing between memory and files. File runs report the peak resident size
// of the process, which must not grow with the file (inputs are streamed).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvsec.h"

namespace {

namespace fs = std::filesystem;

const std::uint8_t kKey[24] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1, 0x01, 0x23, 0x45, 0x67,
                               0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// A drives folder in the temporary directory, with the input file of `size` bytes.
struct Drive {
    fs::path root;
    std::string in = "c:\\BENCH.IN";
    std::string out = "c:\\BENCH.OUT";

    explicit Drive(std::size_t size) {
        root = fs::temp_directory_path() / ("corvsec_bench_api_" + std::to_string(::getpid()));
        fs::create_directories(root / "c");
        ::setenv("CORVSEC_DRIVES", root.c_str(), 1);
        std::ofstream file(root / "c" / "BENCH.IN", std::ios::binary);
        const std::string block(64 * 1024, '\x5a');
        for (std::size_t done = 0; done < size; done += block.size())
            file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
    ~Drive() { fs::remove_all(root); }
};

double peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

void BM_EncipherMemoryToMemory(benchmark::State &state) {
    const auto size = static_cast<std::int32_t>(state.range(0));
    const std::int32_t algorithm = static_cast<std::int32_t>(state.range(1));
    const std::int32_t key_length = algorithm == CORVSEC_CIPHER_DES ? 8 : 16;
    std::vector<std::uint8_t> in(static_cast<std::size_t>(size), 0x42), out(static_cast<std::size_t>(size) + 8);
    for (auto _ : state) {
        std::uint8_t status = 0;
        std::int32_t length = 0;
        D_CHIF(&status, algorithm, CORVSEC_CIPHER_MODE, key_length, 8, kKey, size, 0, CORVSEC_LOCATION_MEMORY, in.data(),
               &length, 0, CORVSEC_LOCATION_MEMORY, out.data());
        if (status != 0) state.SkipWithError("D_CHIF failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_EncipherMemoryToMemory)->ArgsProduct({{22, 512, 64 * 1024}, {CORVSEC_CIPHER_DES, CORVSEC_CIPHER_TRIPLE_DES}});

void BM_EncipherFileToFile(benchmark::State &state) {
    const Drive drive(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::uint8_t status = 0;
        std::int32_t length = 0;
        D_CHIF(&status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, kKey, 0, 11, CORVSEC_LOCATION_FILE,
               drive.in.c_str(), &length, 12, CORVSEC_LOCATION_FILE, const_cast<char *>(drive.out.c_str()));
        if (status != 0) state.SkipWithError("D_CHIF failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["peak_rss_kib"] = peak_resident_kib();
}
BENCHMARK(BM_EncipherFileToFile)->Arg(22)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_SealFile(benchmark::State &state) {
    const Drive drive(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::uint8_t status = 0;
        std::int32_t length = 0;
        std::uint8_t seal[8];
        D_SCEL(&status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, kKey, 0, 11, CORVSEC_LOCATION_FILE,
               drive.in.c_str(), &length, seal);
        if (status != 0) state.SkipWithError("D_SCEL failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["peak_rss_kib"] = peak_resident_kib();
}
BENCHMARK(BM_SealFile)->Arg(22)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_HashFile(benchmark::State &state) {
    const Drive drive(static_cast<std::size_t>(state.range(0)));
    const std::int32_t algorithm = static_cast<std::int32_t>(state.range(1));
    std::vector<std::uint8_t> hash_state(CORVSEC_SHA1_STATE_SIZE);
    for (auto _ : state) {
        std::uint8_t status = 0;
        D_HASH_INIT(&status, hash_state.data(), algorithm, CORVSEC_HASH_MODE, 0, 11, CORVSEC_LOCATION_FILE, drive.in.c_str());
        D_HASH_END(&status, hash_state.data(), algorithm, CORVSEC_HASH_MODE, 0, 0, CORVSEC_LOCATION_MEMORY, hash_state.data());
        if (status != 0) state.SkipWithError("hash failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashFile)->ArgsProduct({{1 << 20}, {CORVSEC_HASH_DES_MDC, CORVSEC_HASH_SHA1}})->Unit(benchmark::kMillisecond);

}  // namespace
