// What the groups of bench_ratios share: the options, failing the run, fixed
// test data and an unlocked key store. The groups live in bench_ratios.cpp
// and bench_threads.cpp, and add their lines to one table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ratio_harness.h"
#include "store/disk_device.h"
#include "store/store_admin.h"

namespace corvsec::bench {

inline const std::string kAccessCode = "bench-code-1234";

struct Options {
    bool quick = false;
    std::string only;  // comma-separated groups; empty: all
    std::string tsv;
    std::string corvchk = CORVCHK_PATH;
    Timing timing;
};

[[noreturn]] inline void fail(const std::string &what) {
    std::fprintf(stderr, "bench_ratios: %s\n", what.c_str());
    std::exit(100);
}

inline void expect_ok(std::uint8_t status, const char *call) {
    if (status != 0) fail(std::string(call) + " gave code " + std::to_string(status));
}

inline std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed);
    return bytes;
}

inline std::string size_name(std::size_t size) {
    if (size >= (1u << 30) && size % (1u << 30) == 0) return std::to_string(size >> 30) + " GiB";
    if (size >= (1u << 20) && size % (1u << 20) == 0) return std::to_string(size >> 20) + " MiB";
    if (size >= 1024 && size % 1024 == 0) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

// A store at `cost` in dir/store, named by CORVSEC_STORE for the calls that
// follow (OP_DEV and V_CODE with kAccessCode unlock it).
inline void make_store(const std::filesystem::path &dir, store::Profile profile, const store::KdfCost &cost) {
    store::CreateOptions create;
    create.dir = dir / "store";
    create.profile = profile;
    create.access_code.assign(kAccessCode.begin(), kAccessCode.end());
    const std::string admin = "bench-admin-5678";
    create.admin_code.assign(admin.begin(), admin.end());
    create.escrow_key_file = dir / "escrow.pem";
    create.kdf_cost = cost;
    if (store::create_store(create) != Code::ok) fail("cannot create a store in " + dir.string());
    ::setenv("CORVSEC_STORE", create.dir.c_str(), 1);
}

// The public-key field of accreditation `number` of the open device.
std::vector<std::uint8_t> device_key_field(std::int32_t number);

// The groups of bench_threads.cpp: every device operation and a few that need
// no device on 1, 2, 4 and 8 threads on a key store and on a SoftHSMv2 token,
// and file outputs into a crowded folder.
void thread_rows(const Options &options, const std::filesystem::path &workspace, std::vector<Row> &rows);
void token_thread_rows(const Options &options, const std::filesystem::path &workspace, std::vector<Row> &rows);
void folder_rows(const Options &options, const std::filesystem::path &workspace, std::vector<Row> &rows);

}  // namespace corvsec::bench
