// Every operation of the C interface measured against raw OpenSSL doing the
// same per-call work, in this process and interleaved (ratio_harness.h), with
// the goal each ratio has to reach:
//   hashes       SHA-1 and MDC-2 updates of 64 B, 4 KiB, 1 MiB on a running
//                state; MDC-2 against its DES bound (two DES key schedules and
//                two block encryptions per 8 bytes)
//   cipher       DES and triple-DES D_CHIF, D_DECHIF and D_SCEL of 22 B,
//                512 B and 1 MiB, memory to memory and file to file
//   rsa          D_SIGN, V_SIGN, D_AUTH, DV_AUTH, D_K1, A_K1, D_DEPOT for 512-
//                and 1024-bit keys; the verifiers and D_K1 get the same field
//                every call
//   large-file   D_CHIF of a 1 MiB, 256 MiB and 1 GiB file, each call in a
//                fresh process, with its peak resident size
//   whole-run    `corvchk DISK <code>` as a process against a store at the
//                default key-derivation cost, and the share of its time that
//                the scrypt derivation of the access-code check takes
//   threads, token-threads, folder
//                the device operations on 1, 2, 4 and 8 threads on a key store
//                and a SoftHSMv2 token, and file outputs into a crowded
//                folder (bench_threads.cpp)
//
//   bench_ratios [--quick] [--only GROUP,...] [--tsv FILE] [--corvchk PATH]
// --quick leaves out the 1 GiB file and takes fewer rounds; --only runs the
// groups named (hash, cipher, rsa, large-file, whole-run, threads,
// token-threads, folder). The exit status is
// the number of goals missed (at most 99; 100 when the run failed).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvsec.h"
#include "bench_common.h"
#include "raw_openssl.h"

namespace corvsec::bench {
namespace {

namespace fs = std::filesystem;

constexpr double kSmallGoal = 0.9;    // small calls, MDC-2 against its DES bound
constexpr double kBulkGoal = 0.95;    // 1 MiB and more, file calls
constexpr double kVerifyGoal = 0.8;   // V_SIGN, DV_AUTH against a verify with the key loaded
constexpr double kSignGoal = 0.95;    // D_SIGN, D_AUTH against a sign with a reused context
constexpr double kRunGoal = 0.9;      // share of a whole run spent in the key derivation
constexpr double kRssGrowthKiB = 4096;

// ---- Hashes ----------------------------------------------------------------

// D_HASH of `data` on a running state of `algorithm`, against `raw` doing the
// same update.
template <class Raw>
Measured compare_hash(const Options &options, std::int32_t algorithm, const std::vector<std::uint8_t> &data,
                      Raw raw) {
    std::uint8_t state[CORVSEC_SHA1_STATE_SIZE], status = 0;
    D_HASH_INIT(&status, state, algorithm, CORVSEC_HASH_MODE, 0, 0, CORVSEC_LOCATION_MEMORY, data.data());
    expect_ok(status, "D_HASH_INIT");
    const auto length = static_cast<std::int32_t>(data.size());
    const Measured m = compare(batch_of([&] {
                                   D_HASH(&status, state, algorithm, CORVSEC_HASH_MODE, length, 0,
                                          CORVSEC_LOCATION_MEMORY, data.data());
                               }),
                               batch_of(raw), options.timing);
    expect_ok(status, "D_HASH");
    return m;
}

void hash_rows(const Options &options, std::vector<Row> &rows) {
    for (std::size_t size : {std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
        const auto data = pattern(size, 1);
        std::uint8_t raw_area[CORVSEC_SHA1_STATE_SIZE];
        raw::sha1_start(raw_area);
        const Measured sha = compare_hash(options, CORVSEC_HASH_SHA1, data,
                                          [&] { raw::sha1_update(raw_area, data.data(), size); });
        rows.push_back(ratio_row("hash", "SHA-1 update " + size_name(size), sha, size >= (1u << 20) ? kBulkGoal : kSmallGoal));
        raw::Mdc2Chain chain;
        raw::mdc2_start(chain);
        const Measured mdc = compare_hash(options, CORVSEC_HASH_DES_MDC, data,
                                          [&] { raw::mdc2_blocks(chain, data.data(), size); });
        rows.push_back(ratio_row("hash", "MDC-2 update " + size_name(size) + " (DES bound)", mdc, kSmallGoal));
    }
}

// ---- Ciphers ---------------------------------------------------------------

const std::uint8_t kKeyAndIv[24] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1, 0x01, 0x23, 0x45, 0x67,
                                    0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

struct CipherCase {
    bool triple;
    std::int32_t algorithm() const { return triple ? CORVSEC_CIPHER_TRIPLE_DES : CORVSEC_CIPHER_DES; }
    std::int32_t key_length() const { return triple ? 16 : 8; }
    const std::uint8_t *iv() const { return kKeyAndIv + key_length(); }
    const char *name() const { return triple ? "3DES" : "DES"; }
};

using CipherEntry = void (*)(uint8_t *, int32_t, int32_t, int32_t, int32_t, const uint8_t *, int32_t, int32_t,
                             int32_t, const void *, int32_t *, int32_t, int32_t, void *);

void write_file(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

void cipher_rows(const Options &options, const fs::path &workspace, std::vector<Row> &rows) {
    raw::Cbc raw_cbc;
    for (CipherCase c : {CipherCase{false}, CipherCase{true}}) {
        for (std::size_t size : {std::size_t{22}, std::size_t{512}, std::size_t{1} << 20}) {
            const double goal = size >= (1u << 20) ? kBulkGoal : kSmallGoal;
            const std::string tail = std::string(" ") + c.name() + " " + size_name(size);
            const auto plain = pattern(size, 7);
            std::vector<std::uint8_t> cipher(size + 8), out(size + 8);
            const std::size_t cipher_size =
                raw_cbc.run(c.triple, true, kKeyAndIv, c.iv(), plain.data(), size, cipher.data());
            cipher.resize(cipher_size);
            std::uint8_t status = 0;
            std::int32_t length = 0;

            auto memory_row = [&](const char *call, CipherEntry entry, bool encrypt, const std::vector<std::uint8_t> &in) {
                const Measured m = compare(
                    batch_of([&] {
                        entry(&status, c.algorithm(), CORVSEC_CIPHER_MODE, c.key_length(), 8, kKeyAndIv,
                              static_cast<std::int32_t>(in.size()), 0, CORVSEC_LOCATION_MEMORY, in.data(), &length, 0,
                              CORVSEC_LOCATION_MEMORY, out.data());
                    }),
                    batch_of([&] { raw_cbc.run(c.triple, encrypt, kKeyAndIv, c.iv(), in.data(), in.size(), out.data()); }),
                    options.timing);
                expect_ok(status, call);
                rows.push_back(ratio_row("cipher", std::string(call) + " mem" + tail, m, goal));
            };
            memory_row("D_CHIF", D_CHIF, true, plain);
            memory_row("D_DECHIF", D_DECHIF, false, cipher);

            std::uint8_t seal[8];
            const Measured sealed = compare(
                batch_of([&] {
                    D_SCEL(&status, c.algorithm(), CORVSEC_CIPHER_MODE, c.key_length(), 8, kKeyAndIv,
                           static_cast<std::int32_t>(size), 0, CORVSEC_LOCATION_MEMORY, plain.data(), &length, seal);
                }),
                batch_of([&] { raw_cbc.seal(c.triple, kKeyAndIv, c.iv(), plain.data(), size, seal); }), options.timing);
            expect_ok(status, "D_SCEL");
            rows.push_back(ratio_row("cipher", "D_SCEL mem" + tail, sealed, goal));

            // File to file: the same calls with path texts, and the raw
            // baseline doing the same reads, writes, flushes and rename.
            const std::string plain_file = (workspace / "plain.bin").string();
            const std::string cipher_file = (workspace / "cipher.bin").string();
            const std::string out_file = (workspace / "out.bin").string();
            write_file(plain_file, plain);
            write_file(cipher_file, cipher);
            auto file_row = [&](const char *call, CipherEntry entry, bool encrypt, const std::string &in) {
                const Measured m = compare(
                    batch_of([&] {
                        entry(&status, c.algorithm(), CORVSEC_CIPHER_MODE, c.key_length(), 8, kKeyAndIv, 0,
                              static_cast<std::int32_t>(in.size()), CORVSEC_LOCATION_FILE, in.c_str(), &length,
                              static_cast<std::int32_t>(out_file.size()), CORVSEC_LOCATION_FILE,
                              const_cast<char *>(out_file.c_str()));
                    }),
                    batch_of([&] {
                        if (!raw_cbc.run_file(c.triple, encrypt, kKeyAndIv, c.iv(), in, out_file)) fail("raw file cipher");
                    }),
                    options.timing);
                expect_ok(status, call);
                rows.push_back(ratio_row("cipher", std::string(call) + " file" + tail, m, kBulkGoal));
            };
            file_row("D_CHIF", D_CHIF, true, plain_file);
            file_row("D_DECHIF", D_DECHIF, false, cipher_file);
            const Measured sealed_file = compare(
                batch_of([&] {
                    D_SCEL(&status, c.algorithm(), CORVSEC_CIPHER_MODE, c.key_length(), 8, kKeyAndIv, 0,
                           static_cast<std::int32_t>(plain_file.size()), CORVSEC_LOCATION_FILE, plain_file.c_str(),
                           &length, seal);
                }),
                batch_of([&] {
                    if (!raw_cbc.seal_file(c.triple, kKeyAndIv, c.iv(), plain_file, seal)) fail("raw file seal");
                }),
                options.timing);
            expect_ok(status, "D_SCEL");
            rows.push_back(ratio_row("cipher", "D_SCEL file" + tail, sealed_file, kBulkGoal));
        }
    }
}

// ---- RSA -------------------------------------------------------------------

void rsa_rows(const Options &options, const fs::path &workspace, std::vector<Row> &rows) {
    for (int bits : {512, 1024}) {
        const fs::path dir = workspace / ("rsa" + std::to_string(bits));
        fs::create_directories(dir);
        make_store(dir, bits == 512 ? store::Profile::short_key : store::Profile::long_key, store::kTestKdfCost);
        std::uint8_t status = 0, context[CORVSEC_CONTEXT_SIZE];
        std::int32_t handle = 0, tries = 0, length = 0;
        OP_DEV(&status, 4, "DISK", &handle, context);
        expect_ok(status, "OP_DEV");
        V_CODE(&status, static_cast<std::int32_t>(kAccessCode.size()), kAccessCode.c_str(), &tries);
        expect_ok(status, "V_CODE");

        raw::RsaPair pair(bits);
        const std::size_t k = pair.size();
        const auto field = pair.field();
        const auto field_length = static_cast<std::int32_t>(field.size());
        const std::string tail = " " + std::to_string(bits) + "-bit";
        // The console's sizes: 63 bytes signed (PSS under 512-bit keys,
        // recovery under 1024-bit ones), an 8-byte challenge.
        const auto data = pattern(63, 3);
        const auto challenge = pattern(8, 5);
        const bool recovery = data.size() + 11 <= k;
        std::uint8_t digest[20], out[640], signature[256], authenticator[256];

        const Measured sign = compare(
            batch_of([&] { D_SIGN(&status, 0, 63, data.data(), &length, out); }),
            batch_of([&] {
                if (recovery) {
                    pair.sign_recovery(data.data(), data.size(), out);
                } else {
                    raw::sha1(data.data(), data.size(), digest);
                    pair.sign_pss(digest, out);
                }
            }),
            options.timing);
        expect_ok(status, "D_SIGN");
        rows.push_back(ratio_row("rsa", std::string("D_SIGN 63 B ") + (recovery ? "recovery" : "PSS") + tail, sign, kSignGoal));

        if (recovery) {
            pair.sign_recovery(data.data(), data.size(), signature);
        } else {
            raw::sha1(data.data(), data.size(), digest);
            pair.sign_pss(digest, signature);
        }
        const Measured verify = compare(
            batch_of([&] {
                V_SIGN(&status, field_length, field.data(), 63, data.data(), static_cast<std::int32_t>(k), signature,
                       &length, out);
            }),
            batch_of([&] {
                bool good = false;
                if (recovery) {
                    good = pair.verify_recovery(data.data(), data.size(), signature);
                } else {
                    raw::sha1(data.data(), data.size(), digest);
                    good = pair.verify_pss(digest, signature);
                }
                if (!good) fail("raw verification");
            }),
            options.timing);
        expect_ok(status, "V_SIGN");
        rows.push_back(ratio_row("rsa", "V_SIGN 63 B, same field" + tail, verify, kVerifyGoal));

        const Measured authenticate = compare(
            batch_of([&] { D_AUTH(&status, 0, 8, challenge.data(), &length, out); }),
            batch_of([&] {
                raw::authenticator_digest(challenge.data(), challenge.size(), digest);
                pair.sign_pss(digest, out);
            }),
            options.timing);
        expect_ok(status, "D_AUTH");
        rows.push_back(ratio_row("rsa", "D_AUTH 8 B" + tail, authenticate, kSignGoal));

        raw::authenticator_digest(challenge.data(), challenge.size(), digest);
        pair.sign_pss(digest, authenticator);
        const Measured check = compare(
            batch_of([&] {
                DV_AUTH(&status, field_length, field.data(), 8, challenge.data(), static_cast<std::int32_t>(k),
                        authenticator);
            }),
            batch_of([&] {
                raw::authenticator_digest(challenge.data(), challenge.size(), digest);
                if (!pair.verify_pss(digest, authenticator)) fail("raw authenticator check");
            }),
            options.timing);
        expect_ok(status, "DV_AUTH");
        rows.push_back(ratio_row("rsa", "DV_AUTH 8 B, same field" + tail, check, kVerifyGoal));

        // D_K1 under the caller's field, the same on every call: fresh DES
        // key material sealed in an envelope.
        std::uint8_t fresh[16], sealed[256];
        const Measured transport = compare(
            batch_of([&] {
                D_K1(&status, field_length, field.data(), CORVSEC_CIPHER_DES, 8, 8, fresh, &length, sealed);
            }),
            batch_of([&] {
                raw::des_key_material(fresh);
                pair.encrypt_pkcs1(fresh, sizeof fresh, sealed);
            }),
            options.timing);
        expect_ok(status, "D_K1");
        rows.push_back(ratio_row("rsa", "D_K1 DES, same field" + tail, transport, kSmallGoal));

        // A_K1: an envelope made by D_K1 under the store's key pair 1.
        std::uint8_t material[16], envelope[640];
        const auto store_field = device_key_field(1);
        D_K1(&status, static_cast<std::int32_t>(store_field.size()), store_field.data(), CORVSEC_CIPHER_DES, 8, 8,
             material, &length, envelope);
        expect_ok(status, "D_K1");
        std::uint8_t raw_envelope[256];
        pair.encrypt_pkcs1(material, sizeof material, raw_envelope);
        const Measured unwrap = compare(
            batch_of([&] { A_K1(&status, 1, static_cast<std::int32_t>(k), envelope, &length, out); }),
            batch_of([&] { pair.decrypt_pkcs1(raw_envelope, out); }), options.timing);
        expect_ok(status, "A_K1");
        rows.push_back(ratio_row("rsa", "A_K1" + tail, unwrap, kSmallGoal));

        // D_DEPOT: the console's 46-byte record where it fits (1024-bit
        // keys), 20 bytes under a 512-bit key.
        const auto record = pattern(bits == 512 ? 20 : 46, 9);
        const Measured deposit = compare(
            batch_of([&] {
                D_DEPOT(&status, field_length, field.data(), static_cast<std::int32_t>(record.size()), record.data(),
                        &length, out);
            }),
            batch_of([&] { pair.encrypt_oaep(record.data(), record.size(), out); }), options.timing);
        expect_ok(status, "D_DEPOT");
        rows.push_back(ratio_row("rsa", "D_DEPOT " + std::to_string(record.size()) + " B" + tail, deposit, kSmallGoal));

        CL_DEV(&status, &handle);
    }
}

// ---- Large files, each call in a process of its own --------------------------

struct ChildResult {
    double seconds = 0;
    double peak_kib = 0;
};

// Runs this program again as `--file-child MODE IN OUT` and reads back the
// time the call took; the peak resident size comes from wait4.
ChildResult run_file_child(const char *mode, const std::string &in, const std::string &out) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) fail("pipe");
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        ::dup2(pipe_ends[1], 1);
        ::close(pipe_ends[0]);
        ::execl("/proc/self/exe", "bench_ratios", "--file-child", mode, in.c_str(), out.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    char text[64] = {};
    const ssize_t got = ::read(pipe_ends[0], text, sizeof text - 1);
    ::close(pipe_ends[0]);
    int wait_status = 0;
    rusage usage{};
    ::wait4(child, &wait_status, 0, &usage);
    if (got <= 0 || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) fail(std::string("file child ") + mode);
    return {std::strtod(text, nullptr), static_cast<double>(usage.ru_maxrss)};
}

int file_child(const char *mode, const std::string &in, const std::string &out) {
    const auto start = std::chrono::steady_clock::now();
    if (std::strcmp(mode, "library") == 0) {
        std::uint8_t status = 0;
        std::int32_t length = 0;
        D_CHIF(&status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, kKeyAndIv, 0, static_cast<std::int32_t>(in.size()),
               CORVSEC_LOCATION_FILE, in.c_str(), &length, static_cast<std::int32_t>(out.size()), CORVSEC_LOCATION_FILE,
               const_cast<char *>(out.c_str()));
        if (status != 0) return 1;
    } else {
        raw::Cbc cbc;
        if (!cbc.run_file(false, true, kKeyAndIv, kKeyAndIv + 8, in, out)) return 1;
    }
    std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

void large_file_rows(const Options &options, const fs::path &workspace, std::vector<Row> &rows) {
    std::vector<std::size_t> sizes = {std::size_t{1} << 20, std::size_t{256} << 20};
    if (!options.quick) sizes.push_back(std::size_t{1} << 30);
    double library_rss_first = 0, library_rss_last = 0, raw_rss_first = 0, raw_rss_last = 0;
    for (std::size_t size : sizes) {
        const std::string in = (workspace / "large.in").string(), out = (workspace / "large.out").string();
        {
            std::ofstream file(in, std::ios::binary | std::ios::trunc);
            const auto block = pattern(1 << 20, 11);
            for (std::size_t done = 0; done < size; done += block.size())
                file.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
            if (!file) fail("cannot write " + in);
        }
        const int rounds = size >= (std::size_t{256} << 20) ? 2 : 9;
        std::vector<double> ratios, library_s, raw_s;
        double library_rss = 0, raw_rss = 0;
        for (int round = 0; round < rounds; ++round) {
            ChildResult l, r;
            if (round % 2 == 0) {
                l = run_file_child("library", in, out);
                r = run_file_child("raw", in, out);
            } else {
                r = run_file_child("raw", in, out);
                l = run_file_child("library", in, out);
            }
            ratios.push_back(r.seconds / l.seconds);
            library_s.push_back(l.seconds);
            raw_s.push_back(r.seconds);
            library_rss = std::max(library_rss, l.peak_kib);
            raw_rss = std::max(raw_rss, r.peak_kib);
        }
        fs::remove(in);
        fs::remove(out);
        rows.push_back(ratio_row("large-file", "D_CHIF file DES " + size_name(size),
                                 {median(library_s) * 1e9, median(raw_s) * 1e9, median(ratios)}, kBulkGoal));
        if (size == sizes.front()) {
            library_rss_first = library_rss;
            raw_rss_first = raw_rss;
        }
        library_rss_last = library_rss;
        raw_rss_last = raw_rss;
    }
    char library_figure[64], raw_figure[64];
    std::snprintf(library_figure, sizeof library_figure, "%.1f->%.1f MiB", library_rss_first / 1024, library_rss_last / 1024);
    std::snprintf(raw_figure, sizeof raw_figure, "%.1f->%.1f MiB", raw_rss_first / 1024, raw_rss_last / 1024);
    rows.push_back(Row{"large-file", "peak RSS growth 1 MiB -> " + size_name(sizes.back()), library_figure, raw_figure,
                       library_rss_last - library_rss_first, kRssGrowthKiB, true, "KiB", true, {}});
}

// ---- Whole console runs ------------------------------------------------------

// Runs corvchk DISK <code> with its output to `output`; the wall time.
double run_console(const Options &options, const fs::path &output) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 1);
        ::execl(options.corvchk.c_str(), "corvchk", "DISK", kAccessCode.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0 ||
        text.str().find("TEST12: Test D_SIGN is OK") == std::string::npos ||
        text.str().find("End of Corvane V2.1 Tests") == std::string::npos)
        fail("corvchk did not run every step:\n" + text.str());
    return seconds;
}

void whole_run_rows(const Options &options, const fs::path &workspace, std::vector<Row> &rows) {
    for (store::Profile profile : {store::Profile::short_key, store::Profile::long_key}) {
        const char *name = profile == store::Profile::short_key ? "short" : "long";
        const fs::path dir = workspace / (std::string("run-") + name);
        fs::create_directories(dir / "drives");
        make_store(dir, profile, store::kDefaultKdfCost);
        ::setenv("CORVSEC_DRIVES", (dir / "drives").c_str(), 1);
        const int rounds = options.quick ? 5 : 15;
        // Each round's share from its own run and derivation, side by side,
        // so that the machine getting faster or slower between rounds moves
        // both; the value is the median share, as the other rows take the
        // median ratio.
        std::vector<double> runs, derivations, shares;
        for (int round = 0; round < rounds; ++round) {
            runs.push_back(run_console(options, dir / "output.txt"));
            const auto start = std::chrono::steady_clock::now();
            raw::scrypt(kAccessCode, store::kDefaultKdfCost.log2_n, store::kDefaultKdfCost.r, store::kDefaultKdfCost.p);
            derivations.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            shares.push_back(derivations.back() / runs.back());
        }
        const double run = median(runs), derivation = median(derivations);
        rows.push_back(Row{"whole-run", std::string("corvchk DISK, ") + name + " keys: scrypt share",
                           duration_text(run * 1e9) + " run", duration_text(derivation * 1e9) + " kdf",
                           median(shares), kRunGoal, false, "x", true, {}});
        std::printf("whole run, %s keys: %s in all, %s in the key derivation, %s in the rest\n", name,
                    duration_text(run * 1e9).c_str(), duration_text(derivation * 1e9).c_str(),
                    duration_text((run - derivation) * 1e9).c_str());
    }
}

}  // namespace
}  // namespace corvsec::bench

int main(int argc, char **argv) {
    using namespace corvsec::bench;
    if (argc == 5 && std::strcmp(argv[1], "--file-child") == 0) return file_child(argv[2], argv[3], argv[4]);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
            options.timing.rounds = 7;
        } else if (arg == "--only" && i + 1 < argc) {
            options.only = "," + std::string(argv[++i]) + ",";
        } else if (arg == "--tsv" && i + 1 < argc) {
            options.tsv = argv[++i];
        } else if (arg == "--corvchk" && i + 1 < argc) {
            options.corvchk = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--only GROUP,...] [--tsv FILE] [--corvchk PATH]\n", argv[0]);
            return 100;
        }
    }
    std::string pattern = (fs::temp_directory_path() / "corvsec_ratios_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    const fs::path workspace = pattern;
    ::unsetenv("CORVSEC_LOG");

    auto wanted = [&](const char *group) {
        return options.only.empty() || options.only.find("," + std::string(group) + ",") != std::string::npos;
    };
    std::vector<Row> rows;
    if (wanted("hash")) hash_rows(options, rows);
    if (wanted("cipher")) cipher_rows(options, workspace, rows);
    if (wanted("rsa")) rsa_rows(options, workspace, rows);
    if (wanted("large-file")) large_file_rows(options, workspace, rows);
    if (wanted("whole-run")) whole_run_rows(options, workspace, rows);
    if (wanted("threads")) thread_rows(options, workspace, rows);
    if (wanted("token-threads")) token_thread_rows(options, workspace, rows);
    if (wanted("folder")) folder_rows(options, workspace, rows);
    fs::remove_all(workspace);

    std::FILE *tsv = options.tsv.empty() ? nullptr : std::fopen(options.tsv.c_str(), "w");
    const int missed = print_table(rows, tsv);
    if (tsv != nullptr) std::fclose(tsv);
    return std::min(missed, 99);
}
