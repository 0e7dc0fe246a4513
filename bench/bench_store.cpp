// Cost of the key store's operations: presenting a code at the default and
// the test key-derivation cost (scrypt dominates, then the two durable writes
// of the try counter), opening and checking a store, checking an
// accreditation, and creating a store (key generation).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/disk_device.h"
#include "store/store_admin.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

// Sets up a throw-away key store and times one operation on it. Each benchmark builds a
// BenchStore, stops if created() is false, and does its remaining setup before the `for (auto _ :
// state)` loop, since whatever runs inside that loop is timed. Opening the store is setup for the
// code and accreditation benchmarks but the measured work in BM_OpenStore, and creation is
// measured only in BM_CreateStore. kCode is both the access code a store is created with and the
// one presented to it, so the two agree.
constexpr std::string_view kCode = "1234";

// Passes the address of kCode's characters, which live for the whole run; size() is 4 and leaves
// out the terminating NUL.
ByteView code_view() { return ByteView(reinterpret_cast<const std::uint8_t *>(kCode.data()), kCode.size()); }

// A store in a fresh temporary folder, removed at exit.
class BenchStore {
public:
    // Reports no error itself, so callers must test created(). If mkdtemp fails, root_ stays empty
    // and the destructor removes nothing.
    BenchStore(Profile profile, const KdfCost &cost) {
        std::string pattern = (fs::temp_directory_path() / "bench_store_XXXXXX").string();
        // mkdtemp replaces the six X's in place, which is why the path sits in a mutable string.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        // Set before create_store runs, so the folder is removed even when creation fails.
        root_ = pattern;
        CreateOptions options;
        options.dir = root_ / "store";
        options.profile = profile;
        options.access_code.assign(kCode.begin(), kCode.end());
        options.admin_code.assign({'a', 'd', 'm', 'i', 'n'});
        options.escrow_key_file = root_ / "escrow.pem";
        options.kdf_cost = cost;
        created_ = create_store(options) == Code::ok;
    }
    // Runs at the end of the enclosing scope and takes the store and the escrow file together, as
    // both lie under root_.
    ~BenchStore() {
        if (!root_.empty()) fs::remove_all(root_);
    }
    bool created() const { return created_; }
    // Must name the same subfolder that the constructor passes to create_store.
    fs::path dir() const { return root_ / "store"; }
    fs::path root() const { return root_; }

private:
    fs::path root_;
    bool created_ = false;
};

void present_code_at(benchmark::State &state, const KdfCost &cost) {
    BenchStore bench(Profile::long_key, cost);
    // Declared after bench, so it is destroyed first, while the folder still exists.
    std::unique_ptr<DiskDevice> store;
    if (!bench.created() || DiskDevice::open(bench.dir(), store) != Code::ok) {
        state.SkipWithError("cannot create the store");
        return;
    }
    for (auto _ : state) {
        if (store->present_code(code_view()) != Code::ok) state.SkipWithError("code refused");
    }
    // scrypt's memory is 128 * r * N bytes: log2_n = 14 and r = 8 would give 128 * 8 * 16384
    // bytes, shown as 16 MiB.
    const std::uint64_t n = std::uint64_t{1} << cost.log2_n;
    state.counters["scrypt_MiB"] = static_cast<double>(128 * cost.r * n) / (1 << 20);
}

void BM_PresentCodeDefaultCost(benchmark::State &state) { present_code_at(state, kDefaultKdfCost); }
void BM_PresentCodeTestCost(benchmark::State &state) { present_code_at(state, kTestKdfCost); }
BENCHMARK(BM_PresentCodeDefaultCost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentCodeTestCost)->Unit(benchmark::kMillisecond);

void BM_OpenStore(benchmark::State &state) {
    // The argument 512 selects the short key profile; any other value falls to the long one.
    BenchStore bench(state.range(0) == 512 ? Profile::short_key : Profile::long_key, kTestKdfCost);
    if (!bench.created()) {
        state.SkipWithError("cannot create the store");
        return;
    }
    for (auto _ : state) {
        // Declared inside the loop, so closing the previous store is timed along with each open.
        std::unique_ptr<DiskDevice> store;
        if (DiskDevice::open(bench.dir(), store) != Code::ok) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(store.get());
    }
}
BENCHMARK(BM_OpenStore)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_CheckAccreditation(benchmark::State &state) {
    BenchStore bench(state.range(0) == 512 ? Profile::short_key : Profile::long_key, kTestKdfCost);
    std::unique_ptr<DiskDevice> store;
    Bytes accreditation;
    // The order matters: store is null until open succeeds, and only then can it be asked for the
    // accreditation that the loop checks again and again.
    if (!bench.created() || DiskDevice::open(bench.dir(), store) != Code::ok ||
        store->accreditation(1, accreditation) != Code::ok) {
        state.SkipWithError("cannot create the store");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(store->check_accreditation(accreditation));
}
BENCHMARK(BM_CheckAccreditation)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_CreateStore(benchmark::State &state) {
    const Profile profile = state.range(0) == 512 ? Profile::short_key : Profile::long_key;
    for (auto _ : state) {
        // Built and destroyed in each pass, so the time covers making the folder, creating the
        // store and deleting both.
        BenchStore bench(profile, kTestKdfCost);
        if (!bench.created()) state.SkipWithError("cannot create the store");
    }
}
BENCHMARK(BM_CreateStore)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvsec::store
