// The thread groups of bench_ratios:
//   threads        D_SIGN, D_AUTH, A_K1 on one open key store (1024-bit keys),
//                  and D_CPDECIPH, D_CHIF DES 512 B, D_HASH_INIT SHA-1 64 B that need
//                  no device, on 1, 2, 4 and 8 threads, against raw OpenSSL
//                  with a context per thread
//   token-threads  D_SIGN, D_AUTH, A_K1 on a SoftHSMv2 token (1024-bit keys)
//                  against the module's own C_Sign / C_Decrypt, a session per
//                  thread
//   folder         a 64-byte D_CHIF file output into a folder of 100,000
//                  files against the same into an empty folder
// Each thread line gives the ratio at that thread count and, as a note, the
// library's speed-up over one thread (and the raw side's). Only the line at
// the most threads carries a goal.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "corvsec.h"
#include "raw_openssl.h"
#include "raw_pkcs11.h"
#include "thread_harness.h"
#include "token/token_admin.h"

namespace corvsec::bench {

namespace fs = std::filesystem;

// Times library calls on several threads against raw code doing the same work, and appends one Row
// per result to `rows`. thread_rows and token_thread_rows each prepare a device, unlock it with
// open_and_unlock and hand pairs of batches to scaling_rows, which measures them at each thread
// count and then checks the statuses. Thread index t has its own Room, and its own key object,
// cipher context or session on the raw side, while inputs are shared and only read. folder_rows
// instead compares one call on two folders. device_key_field supplies the key field D_K1 needs,
// once the device is open.
std::vector<std::uint8_t> device_key_field(std::int32_t number) {
    std::uint8_t status = 0, accreditation[CORVSEC_MAX_ACCREDITATION_SIZE];
    std::int32_t length = 0;
    L_ACCR(&status, number, &length, accreditation);
    // The buffer is uninitialised until L_ACCR fills it, so the status is checked before any byte
    // is read.
    expect_ok(status, "L_ACCR");
    // Byte 34 is the profile; the field starts at byte 37.
    const std::size_t field = accreditation[34] == 1 ? 66 : 132;
    // Copies the field out of the local buffer: bytes 37 to 102 when byte 34 is 1 (66 bytes),
    // otherwise 37 to 168 (132 bytes).
    return {accreditation + 37, accreditation + 37 + field};
}

namespace {

constexpr double kThreadGoal = 0.8;  // at the most threads, against the raw work on as many
constexpr double kFolderGoal = 0.8;  // crowded folder against an empty one
// The row name in folder_rows spells this number out as text, so the two must change together.
constexpr std::size_t kCrowd = 100000;

// Per-thread output room, a cache line apart.
struct alignas(64) Room {
    std::uint8_t out[CORVSEC_MAX_ENVELOPE_SIZE];
    // Used only by the raw side of the D_AUTH rows, which writes the digest here and then signs
    // it.
    std::uint8_t digest[20];
    std::int32_t length = 0;
    // Starts at 0, the value taken for success, so rooms that no thread has used yet pass the
    // check at the lower thread counts.
    std::uint8_t status = 0;
};

// One operation measured at every thread count.
struct Scaling {
    std::string group, name;
    ThreadBatch library, raw;
    // Checked after each count: every thread's last call succeeded.
    std::function<void()> check;
};

// Adds one row per entry of thread_counts(). It relies on the order of that list: the count 1 must
// come first, as the base of the speed-ups, and the last entry is the one that carries the goal.
void scaling_rows(const Options &options, const Scaling &s, std::vector<Row> &rows) {
    const std::vector<int> counts = thread_counts();
    // Filled by the one-thread pass and kept for the later ones; without that pass each speed-up
    // would come out as 0.
    double library_one = 0, raw_one = 0;
    for (int threads : counts) {
        const Measured m = compare_parallel(s.library, s.raw, threads, options.timing);
        // Has to follow the measurement, because it looks at the statuses the batches left in the
        // rooms.
        s.check();
        if (threads == 1) {
            library_one = m.library_ns;
            raw_one = m.raw_ns;
        }
        Row row = ratio_row(s.group, s.name + " x" + std::to_string(threads), m, kThreadGoal);
        // Replaces the duration texts that ratio_row put in; the ratio itself stays as measured.
        row.library_figure = rate_text(m.library_ns);
        row.raw_figure = rate_text(m.raw_ns);
        // ratio_row turns the goal on, so it is turned off again for all but the last count.
        // Row::met() is then true for those rows and they can't count as missed.
        row.has_goal = threads == counts.back();
        char note[64];
        // One-thread time over the time at this count: 1000 ns alone and 250 ns at 4 threads
        // prints 4.00. snprintf cuts the text to the buffer if it is too long.
        std::snprintf(note, sizeof note, "speed-up %.2f (raw %.2f)", library_one / m.library_ns, raw_one / m.raw_ns);
        row.note = note;
        rows.push_back(row);
    }
}

// A check that every room's last call answered 0.
std::function<void()> all_ok(std::vector<Room> &rooms, const char *call) {
    // Holds the rooms by reference, so the vector must outlive the returned function. The callers
    // keep it alive until scaling_rows has returned.
    return [&rooms, call] {
        for (const Room &room : rooms) expect_ok(room.status, call);
    };
}

// Calls sharing_key() once per thread, so that each thread index works through an object of its
// own. An index must stay below `threads`.
std::vector<std::unique_ptr<raw::RsaPair>> pairs_per_thread(const raw::RsaPair &pair, std::size_t threads) {
    std::vector<std::unique_ptr<raw::RsaPair>> pairs;
    for (std::size_t t = 0; t < threads; ++t) pairs.push_back(pair.sharing_key());
    return pairs;
}

// Opens the device `name` and presents `code`; the handle.
std::int32_t open_and_unlock(const char *name, const std::string &code) {
    std::uint8_t status = 0, context[CORVSEC_CONTEXT_SIZE];
    std::int32_t handle = 0, tries = 0;
    // The name goes with an explicit length, as the code does in V_CODE below. V_CODE is passed no
    // handle, so the device has to be opened first.
    OP_DEV(&status, static_cast<std::int32_t>(std::strlen(name)), name, &handle, context);
    expect_ok(status, "OP_DEV");
    V_CODE(&status, static_cast<std::int32_t>(code.size()), code.c_str(), &tries);
    expect_ok(status, "V_CODE");
    return handle;
}

// CL_DEV takes the handle by address and so works on this by-value copy; the caller's variable is
// left as it was.
void close_device(std::int32_t handle) {
    std::uint8_t status = 0;
    CL_DEV(&status, &handle);
}

}  // namespace

void thread_rows(const Options &options, const fs::path &workspace, std::vector<Row> &rows) {
    const fs::path dir = workspace / "threads";
    fs::create_directories(dir);
    // The code is presented once, before any timing, so the low key-derivation cost does not touch
    // the figures.
    make_store(dir, store::Profile::long_key, store::kTestKdfCost);
    const std::int32_t handle = open_and_unlock(CORVSEC_DEVICE_NAME, kAccessCode);

    // Rooms, key objects, contexts and states are all sized for the highest count, which makes
    // index t valid at the lower ones too.
    const std::size_t most = static_cast<std::size_t>(thread_counts().back());
    std::vector<Room> rooms(most);
    // A key pair separate from the store's. The comparison needs only the same key size, not the
    // same key.
    raw::RsaPair pair(1024);
    const auto pairs = pairs_per_thread(pair, most);
    // Serves as the byte length of the envelope and of the signed block below, 128 for a 1024-bit
    // key. It fits the store's envelope only while both keys have the same size.
    const std::size_t k = pair.size();
    // The lengths 40 and 8 are repeated as literals in the D_SIGN and D_AUTH calls and must match
    // these buffers.
    const auto data = pattern(40, 3);
    const auto challenge = pattern(8, 5);

    // The lambdas capture the locals by reference, which holds because scaling_rows runs them to
    // the end before it returns.
    scaling_rows(options,
                 {"threads", "DISK D_SIGN 40 B 1024-bit",
                  thread_batch_of([&](int t) {
                      D_SIGN(&rooms[t].status, 0, 40, data.data(), &rooms[t].length, rooms[t].out);
                  }),
                  thread_batch_of([&](int t) { pairs[t]->sign_recovery(data.data(), data.size(), rooms[t].out); }),
                  all_ok(rooms, "D_SIGN")},
                 rows);
    scaling_rows(options,
                 {"threads", "DISK D_AUTH 8 B 1024-bit",
                  thread_batch_of([&](int t) {
                      D_AUTH(&rooms[t].status, 0, 8, challenge.data(), &rooms[t].length, rooms[t].out);
                  }),
                  thread_batch_of([&](int t) {
                      // The digest is computed inside the raw batch because D_AUTH is given the
                      // bare challenge; leaving it out would time less work on the raw side.
                      raw::authenticator_digest(challenge.data(), challenge.size(), rooms[t].digest);
                      pairs[t]->sign_pss(rooms[t].digest, rooms[t].out);
                  }),
                  all_ok(rooms, "D_AUTH")},
                 rows);

    // A_K1 of an envelope D_K1 made under the store's key pair 1; the raw
    // side opens one of its own key's.
    const auto field = device_key_field(1);
    // material has room for the 8 + 8 bytes asked of D_K1, and raw_envelope for more than the 128
    // bytes a 1024-bit key produces.
    std::uint8_t status = 0, material[16], envelope[CORVSEC_MAX_ENVELOPE_SIZE], raw_envelope[256];
    std::int32_t length = 0;
    D_K1(&status, static_cast<std::int32_t>(field.size()), field.data(), CORVSEC_CIPHER_DES, 8, 8, material, &length,
         envelope);
    expect_ok(status, "D_K1");
    // Comes after D_K1 because it encrypts the material that call delivered. Both sides then
    // recover the same 16 bytes, each with its own private key.
    pair.encrypt_pkcs1(material, sizeof material, raw_envelope);
    scaling_rows(options,
                 {"threads", "DISK A_K1 1024-bit",
                  thread_batch_of([&](int t) {
                      A_K1(&rooms[t].status, 1, static_cast<std::int32_t>(k), envelope, &rooms[t].length,
                           rooms[t].out);
                  }),
                  thread_batch_of([&](int t) { pairs[t]->decrypt_pkcs1(raw_envelope, rooms[t].out); }),
                  all_ok(rooms, "A_K1")},
                 rows);

    // No device needed: D_CPDECIPH on the raw key's field, the same field
    // every call, and D_CHIF.
    std::uint8_t block[256];
    // Made once with the private key, outside the timing; both sides then apply the public key to
    // this same block.
    pair.sign_recovery(data.data(), data.size(), block);
    const auto raw_field = pair.field();
    scaling_rows(options,
                 {"threads", "D_CPDECIPH 1024-bit, same field",
                  thread_batch_of([&](int t) {
                      D_CPDECIPH(&rooms[t].status, static_cast<std::int32_t>(raw_field.size()), raw_field.data(),
                                 static_cast<std::int32_t>(k), block, &rooms[t].length, rooms[t].out);
                  }),
                  thread_batch_of([&](int t) { pairs[t]->public_raw(block, rooms[t].out); }),
                  all_ok(rooms, "D_CPDECIPH")},
                 rows);

    // Key and IV lie in one array, 8 bytes each. D_CHIF gets the two lengths, while the raw side
    // gets the two addresses.
    static const std::uint8_t kKeyAndIv[16] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1,
                                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    // 512 is a multiple of DES's 8-byte block, so padding adds a whole block: 512 + 8 = 520 bytes
    // of output.
    const auto plain = pattern(512, 7);
    std::vector<std::unique_ptr<raw::Cbc>> cbcs;
    // A cipher context changes while it runs, so threads can't share one.
    for (std::size_t t = 0; t < most; ++t) cbcs.push_back(std::make_unique<raw::Cbc>());
    // D_CHIF's output needs 520 bytes: the rooms' 640 hold it.
    scaling_rows(options,
                 {"threads", "D_CHIF mem DES 512 B",
                  thread_batch_of([&](int t) {
                      // The 0 after &rooms[t].length is where folder_rows passes the length of a
                      // path; output to memory has none.
                      D_CHIF(&rooms[t].status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, kKeyAndIv, 512, 0,
                             CORVSEC_LOCATION_MEMORY, plain.data(), &rooms[t].length, 0, CORVSEC_LOCATION_MEMORY,
                             rooms[t].out);
                  }),
                  thread_batch_of([&](int t) {
                      cbcs[t]->run(false, true, kKeyAndIv, kKeyAndIv + 8, plain.data(), plain.size(), rooms[t].out);
                  }),
                  all_ok(rooms, "D_CHIF")},
                 rows);

    // A fresh SHA-1 over 64 bytes in a state area per thread.
    const auto bytes = pattern(64, 1);
    // Library and raw calls of thread t use the same area. That works because each call begins a
    // new hash and needs nothing from the one before.
    std::vector<std::array<std::uint8_t, CORVSEC_SHA1_STATE_SIZE>> states(most);
    scaling_rows(options,
                 {"threads", "D_HASH_INIT SHA-1 64 B",
                  thread_batch_of([&](int t) {
                      D_HASH_INIT(&rooms[t].status, states[t].data(), CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 64, 0,
                                  CORVSEC_LOCATION_MEMORY, bytes.data());
                  }),
                  thread_batch_of([&](int t) {
                      // Start and update only, with no final step, to match a D_HASH_INIT call
                      // that leaves the hash in its state area.
                      raw::sha1_start(states[t].data());
                      raw::sha1_update(states[t].data(), bytes.data(), bytes.size());
                  }),
                  all_ok(rooms, "D_HASH_INIT")},
                 rows);
    close_device(handle);
}

// Without the softhsm2-util program it prints a line and adds no rows. Once the program is found,
// a setup step that goes wrong ends in fail() instead.
void token_thread_rows(const Options &options, const fs::path &workspace, std::vector<Row> &rows) {
    if (std::system("softhsm2-util --version >/dev/null 2>&1") != 0) {
        std::printf("token-threads: softhsm2-util is not installed; no token lines\n");
        return;
    }
    // A throw-away SoftHSMv2 token of its own, named CARD in a devices file.
    const fs::path dir = workspace / "token";
    // Creates `dir` along with its subfolder, so both configuration files can be written there.
    fs::create_directories(dir / "tokens");
    // The label ties the steps together: the init command, the devices file, the provisioning
    // entry and the raw module must all use the same one. The PIN is likewise set at init and
    // later presented as the access code.
    const std::string label = "corvsec-bench", pin = "1234";
    {
        std::FILE *conf = std::fopen((dir / "softhsm2.conf").c_str(), "w");
        if (conf == nullptr) fail("cannot write softhsm2.conf");
        std::fprintf(conf, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n",
                     (dir / "tokens").c_str());
        // Both files are closed before anything reads them, so their buffered text is on disk by
        // then.
        std::fclose(conf);
        std::FILE *devices = std::fopen((dir / "devices.conf").c_str(), "w");
        if (devices == nullptr) fail("cannot write devices.conf");
        // The section name CARD is what open_and_unlock asks for below, and the token line leads
        // from it to the label.
        std::fprintf(devices, "[CARD]\nmodule = softhsm2\ntoken = %s\n", label.c_str());
        std::fclose(devices);
    }
    ::setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    ::setenv("CORVSEC_DEVICES", (dir / "devices.conf").c_str(), 1);
    // Must run after SOFTHSM2_CONF is set: the child process inherits it and so creates the token
    // under `dir`, not among the user's own. The values reach the shell unquoted, so label and PIN
    // must stay free of spaces and shell characters.
    const std::string init = "softhsm2-util --init-token --free --label " + label + " --pin " + pin +
                             " --so-pin 5678 >/dev/null";
    if (std::system(init.c_str()) != 0) fail("softhsm2-util --init-token");
    token::ProvisionOptions provision;
    provision.entry.name = "CARD";
    provision.entry.module = "softhsm2";
    provision.entry.label = label;
    provision.profile = device::Profile::long_key;
    provision.user_pin.assign(pin.begin(), pin.end());
    const std::string admin = "bench-Admin-0815";
    provision.admin_code.assign(admin.begin(), admin.end());
    provision.escrow_key_file = dir / "escrow.pem";
    std::string detail;
    // The token has to be provisioned before the device is opened; detail carries the reason into
    // the failure message.
    if (token::provision_token(provision, detail) != Code::ok) fail("provisioning the token: " + detail);
    const std::int32_t handle = open_and_unlock("CARD", pin);

    const std::size_t most = static_cast<std::size_t>(thread_counts().back());
    std::vector<Room> rooms(most);
    // Finds the same token by its label, so here both sides work on one token, unlike the disk
    // rows with their separate raw key.
    const raw::TokenModule module("softhsm2", label);
    std::vector<std::unique_ptr<raw::TokenModule::Session>> sessions;
    // A PKCS#11 session carries one signing operation at a time, from its init call to its result,
    // so threads need separate sessions.
    for (std::size_t t = 0; t < most; ++t) sessions.push_back(std::make_unique<raw::TokenModule::Session>(module));
    const auto data = pattern(40, 3);
    const auto challenge = pattern(8, 5);

    scaling_rows(options,
                 {"token", "CARD D_SIGN 40 B 1024-bit",
                  thread_batch_of([&](int t) {
                      D_SIGN(&rooms[t].status, 0, 40, data.data(), &rooms[t].length, rooms[t].out);
                  }),
                  thread_batch_of([&](int t) { sessions[t]->sign_pkcs1(data.data(), data.size(), rooms[t].out); }),
                  all_ok(rooms, "D_SIGN")},
                 rows);
    scaling_rows(options,
                 {"token", "CARD D_AUTH 8 B 1024-bit",
                  thread_batch_of([&](int t) {
                      D_AUTH(&rooms[t].status, 0, 8, challenge.data(), &rooms[t].length, rooms[t].out);
                  }),
                  thread_batch_of([&](int t) {
                      // Computed in the program, not on the token; only the signature goes through
                      // the session.
                      raw::authenticator_digest(challenge.data(), challenge.size(), rooms[t].digest);
                      sessions[t]->sign_pss(rooms[t].digest, rooms[t].out);
                  }),
                  all_ok(rooms, "D_AUTH")},
                 rows);
    const auto field = device_key_field(1);
    std::uint8_t status = 0, material[16], envelope[CORVSEC_MAX_ENVELOPE_SIZE];
    std::int32_t length = 0;
    D_K1(&status, static_cast<std::int32_t>(field.size()), field.data(), CORVSEC_CIPHER_DES, 8, 8, material, &length,
         envelope);
    expect_ok(status, "D_K1");
    // D_K1 left the envelope's size in length. Both sides open this same envelope with this size,
    // while thread_rows needs a second one for its raw key.
    const auto envelope_size = static_cast<std::size_t>(length);
    scaling_rows(options,
                 {"token", "CARD A_K1 1024-bit",
                  thread_batch_of([&](int t) {
                      A_K1(&rooms[t].status, 1, static_cast<std::int32_t>(envelope_size), envelope, &rooms[t].length,
                           rooms[t].out);
                  }),
                  thread_batch_of([&](int t) { sessions[t]->decrypt_pkcs1(envelope, envelope_size, rooms[t].out); }),
                  all_ok(rooms, "A_K1")},
                 rows);
    // Ends the raw sessions while the library's device is still open. The module object they were
    // made from goes later, at the end of the function.
    sessions.clear();
    close_device(handle);
}

void folder_rows(const Options &options, const fs::path &workspace, std::vector<Row> &rows) {
    const fs::path empty = workspace / "empty", crowded = workspace / "crowded";
    fs::create_directories(empty);
    fs::create_directories(crowded);
    // Fills the folder with empty files f0 to f99999, none of which clashes with the out.bin
    // written later.
    for (std::size_t i = 0; i < kCrowd; ++i) {
        const std::string name = (crowded / ("f" + std::to_string(i))).string();
        // O_EXCL makes the open fail if the name exists, so a leftover folder from an earlier run
        // stops the benchmark instead of passing as a fresh one.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) fail("cannot fill " + crowded.string());
        ::close(fd);
    }
    static const std::uint8_t kKeyAndIv[16] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1,
                                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    const auto plain = pattern(64, 7);
    std::uint8_t status = 0;
    std::int32_t length = 0;
    auto output_into = [&](const fs::path &folder) {
        const std::string out = (folder / "out.bin").string();
        // The path is captured by copy because `out` ends with this call while the batch lives on.
        // status, length and plain belong to folder_rows and outlast the comparison, so references
        // do.
        return batch_of([&, out] {
            // compare() makes one untimed call per side first, which creates out.bin; the timed
            // calls are then given a name that already exists.
            D_CHIF(&status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, kKeyAndIv, 64, 0, CORVSEC_LOCATION_MEMORY,
                   plain.data(), &length, static_cast<std::int32_t>(out.size()), CORVSEC_LOCATION_FILE,
                   const_cast<char *>(out.c_str()));
            // Checked after each call, at the same cost on both sides, so the ratio stays a fair
            // one.
            expect_ok(status, "D_CHIF");
        });
    };
    // "library" is the crowded folder, "raw" the empty one.
    const Measured m = compare(output_into(crowded), output_into(empty), options.timing);
    // The ratio is empty time over crowded time: 45 us against 50 us gives 0.90, which meets the
    // goal of 0.8.
    Row row = ratio_row("folder", "D_CHIF 64 B file, 100,000 beside", m, kFolderGoal);
    row.note = "library: crowded folder, raw: empty folder";
    rows.push_back(row);
    // Only after compare() has returned, since its batches write into this folder.
    fs::remove_all(crowded);
}

}  // namespace corvsec::bench
