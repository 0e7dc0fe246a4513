// Every limit of the C interface exactly at its edge and one past it, and the
// documented order of checks when a call has two faults at once: pointers,
// lengths, selectors and location kinds (bad_argument); then the key number
// (no_such_key); then the open device (device_not_open); then the presented
// code (code_not_presented); then the operation itself. A call at the edge
// gets past the length check and answers with the next check's code.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/code.h"
#include "corvsec.h"
#include "crypto/rsa.h"
#include "support/test_store.h"
#include "support/vectors.h"

namespace {

namespace fs = std::filesystem;
using corvsec::Bytes;
using corvsec::Code;

int code(Code c) { return static_cast<int>(c); }

// Public-key fields of a 512-bit and a 1024-bit key, made once.
const Bytes &field_of(int bits) {
    // The two fields are made on first use and kept for the whole run, 512 bits in slot 0 and any
    // other size in slot 1. An empty entry means not made yet, so a failed generation leaves it
    // empty and the next call tries again. The test body asserts that neither is empty before it
    // runs a case.
    static std::array<Bytes, 2> fields;
    Bytes &field = fields[bits == 512 ? 0 : 1];
    if (field.empty()) {
        std::unique_ptr<corvsec::crypto::RsaKey> key;
        if (corvsec::crypto::RsaKey::generate(bits, key) == Code::ok) field = key->public_field();
    }
    return field;
}

// Lengths cross the C interface as 32-bit signed integers, so sizes are narrowed here once.
std::int32_t size_of(const Bytes &bytes) { return static_cast<std::int32_t>(bytes.size()); }

// Key and IV lie in one buffer, which the cipher calls pass as a single pointer with the lengths 8
// and 8.
const Bytes kDesKey = corvsec::support::unhex(corvsec::support::vectors::kDesKeyAndIv);

// Big enough for every input and output below.
struct Buffers {
    // One byte longer than the largest message, so a call at one past that limit still points at
    // memory that exists. The filler 0x5a is the letter Z, which lets the same bytes serve as a
    // code or a device name.
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(CORVSEC_MAX_MESSAGE_SIZE + 1, 0x5a);
    std::array<std::uint8_t, 8192> out{};
    std::int32_t cell = 0;
    // Starts at a nonzero value, so a call that never writes its status cannot pass for success.
    std::uint8_t status = 0xee;
};

// Runs a call and gives its status byte.
using Call = std::function<void(Buffers &)>;

// The call is stored and runs only inside a test, so building a list of cases calls nothing in the
// library.
struct EdgeCase {
    std::string name;
    Call call;
    Code expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EdgeCase. Without it a failure would print the raw bytes of the object.
void PrintTo(const EdgeCase &c, std::ostream *out) { *out << c.name; }

// A case at the edge and its twin one past it.
void add_edge(std::vector<EdgeCase> &cases, const std::string &name, std::int32_t edge, Code at_edge,
              const std::function<void(Buffers &, std::int32_t)> &call, Code past = Code::bad_argument,
              std::int32_t step = 1) {
    // The lambdas copy the call and the edge, because the case outlives the arguments of this
    // function.
    cases.push_back({name + "_at_the_edge", [=](Buffers &b) { call(b, edge); }, at_edge});
    // The step sets the direction and size of the overrun: a lower limit of 1 with step -1 gives a
    // case at 1 and one at 0, and a limit of 576 with step 8 gives 576 and 584.
    cases.push_back({name + "_one_past", [=](Buffers &b) { call(b, edge + step); }, past});
}

// Encryption and decryption share one signature, so only the function address differs. The result
// goes to memory in b.out, and the status is left in b.status, which is where the test reads it.
int cipher_call(bool encrypt, Buffers &b, std::int32_t in_length, std::int32_t in_name_length,
                std::int32_t in_location, const void *in_address) {
    (encrypt ? &D_CHIF : &D_DECHIF)(&b.status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, CORVSEC_IV_LENGTH,
                                     kDesKey.data(), in_length, in_name_length, in_location, in_address, &b.cell, 0,
                                     CORVSEC_LOCATION_MEMORY, b.out.data());
    return b.status;
}

// Counts the characters without the terminating zero.
std::int32_t text_length(const std::string &text) { return static_cast<std::int32_t>(text.size()); }

// Cases that need no device: none is open, and none can be (the store folder
// does not exist).
std::vector<EdgeCase> edges_without_a_device() {
    std::vector<EdgeCase> cases;
    add_edge(cases, "D_ALEA_count", CORVSEC_MAX_RANDOM_COUNT, Code::ok,
             [](Buffers &b, std::int32_t n) { D_ALEA(&b.status, n, b.out.data()); });
    // A count of 0 is a valid request and -1 is the first one refused.
    add_edge(cases, "D_ALEA_count_low", 0, Code::ok,
             [](Buffers &b, std::int32_t n) { D_ALEA(&b.status, n, b.out.data()); }, Code::bad_argument, -1);
    // With no device open, an accepted length shows itself by the answer device_not_open; a
    // refused one never gets that far.
    add_edge(cases, "V_CODE_length", CORVSEC_MAX_CODE_LENGTH, Code::device_not_open,
             [](Buffers &b, std::int32_t n) { V_CODE(&b.status, n, reinterpret_cast<const char *>(b.in.data()), &b.cell); });
    add_edge(cases, "V_CODE_length_low", 1, Code::device_not_open,
             [](Buffers &b, std::int32_t n) { V_CODE(&b.status, n, reinterpret_cast<const char *>(b.in.data()), &b.cell); },
             Code::bad_argument, -1);
    // A name of the longest length passes the length check and is then looked up, and no device
    // bears it.
    add_edge(cases, "OP_DEV_name_length", CORVSEC_MAX_NAME_LENGTH, Code::unknown_device,
             [](Buffers &b, std::int32_t n) { OP_DEV(&b.status, n, reinterpret_cast<const char *>(b.in.data()), &b.cell, b.out.data()); });
    // A host path of the longest length names no file here.
    add_edge(cases, "path_text_length", CORVSEC_MAX_NAME_LENGTH, Code::file_error, [](Buffers &b, std::int32_t n) {
        // One character more than the length passed, and no terminating zero, so n alone tells the
        // library where the path ends.
        std::vector<char> text(static_cast<std::size_t>(n) + 1, 'p');
        text[0] = '/';
        D_HASH_INIT(&b.status, b.out.data(), CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 0, n, CORVSEC_LOCATION_FILE,
                    text.data());
    });
    // Both functions take the same arguments, so one lambda serves them. It copies the function
    // pointer, because the loop variables are gone when the case runs.
    for (auto [name, function] : {std::pair{"D_SIGN", &D_SIGN}, std::pair{"D_AUTH", &D_AUTH}})
        add_edge(cases, std::string(name) + "_length", CORVSEC_MAX_MESSAGE_SIZE, Code::device_not_open,
                 [function](Buffers &b, std::int32_t n) { function(&b.status, 0, n, b.in.data(), &b.cell, b.out.data()); });
    add_edge(cases, "D_ACCR_length", CORVSEC_MAX_ACCREDITATION_SIZE, Code::device_not_open,
             [](Buffers &b, std::int32_t n) { D_ACCR(&b.status, n, b.in.data()); });
    for (auto [name, function] : {std::pair{"A_K2", &A_K2}, std::pair{"A_K1", &A_K1}, std::pair{"A_K1M", &A_K1M}}) {
        add_edge(cases, std::string(name) + "_length", CORVSEC_MAX_ENVELOPE_SIZE, Code::device_not_open,
                 [function](Buffers &b, std::int32_t n) { function(&b.status, 0, n, b.in.data(), &b.cell, b.out.data()); });
        // The envelope also has a lower limit: 1 byte passes the length check and 0 does not.
        add_edge(cases, std::string(name) + "_length_low", 1, Code::device_not_open,
                 [function](Buffers &b, std::int32_t n) { function(&b.status, 0, n, b.in.data(), &b.cell, b.out.data()); },
                 Code::bad_argument, -1);
    }
    // Public-key operations: the largest lengths are accepted and then fail
    // on what the bytes are.
    add_edge(cases, "V_SIGN_data_length", CORVSEC_MAX_MESSAGE_SIZE, Code::verification_failed, [](Buffers &b, std::int32_t n) {
        // The signature is 64 bytes, the size of a 512-bit modulus, so the data length is the only
        // thing at its edge. The filler is no real signature, hence verification_failed.
        V_SIGN(&b.status, size_of(field_of(512)), field_of(512).data(), n, b.in.data(), 64, b.in.data(), &b.cell, b.out.data());
    });
    add_edge(cases, "V_SIGN_signature_length", CORVSEC_MAX_SIGNATURE_SIZE, Code::verification_failed,
             [](Buffers &b, std::int32_t n) {
                 V_SIGN(&b.status, size_of(field_of(512)), field_of(512).data(), 20, b.in.data(), n, b.in.data(), &b.cell, b.out.data());
             });
    add_edge(cases, "DV_AUTH_authenticator_length", CORVSEC_MAX_AUTHENTICATOR_SIZE, Code::verification_failed,
             [](Buffers &b, std::int32_t n) {
                 DV_AUTH(&b.status, size_of(field_of(1024)), field_of(1024).data(), 8, b.in.data(), n, b.in.data());
             });
    add_edge(cases, "DV_AUTH_challenge_length", CORVSEC_MAX_MESSAGE_SIZE, Code::verification_failed,
             [](Buffers &b, std::int32_t n) {
                 // 128 bytes is the size of a 1024-bit modulus, so here only the challenge length
                 // varies.
                 DV_AUTH(&b.status, size_of(field_of(1024)), field_of(1024).data(), n, b.in.data(), 128, b.in.data());
             });
    add_edge(cases, "D_CPDECIPH_length", CORVSEC_MAX_BLOCK_SIZE, Code::bad_format, [](Buffers &b, std::int32_t n) {
        D_CPDECIPH(&b.status, size_of(field_of(512)), field_of(512).data(), n, b.in.data(), &b.cell, b.out.data());
    });
    add_edge(cases, "key_field_length", CORVSEC_MAX_KEY_FIELD_SIZE, Code::bad_format, [](Buffers &b, std::int32_t n) {
        // Works on a copy, since the cached field is shared with the other cases. Padding it with
        // zeros to n + 1 bytes keeps the whole stated length readable; at the edge the length is
        // accepted and the contents are then refused as bad_format.
        Bytes field = field_of(512);
        field.resize(static_cast<std::size_t>(n) + 1, 0);
        D_CPDECIPH(&b.status, n, field.data(), 64, b.in.data(), &b.cell, b.out.data());
    });
    // A deposit's record is at most k - 42 bytes: 86 under a 1024-bit key.
    add_edge(cases, "D_DEPOT_record_length", 86, Code::ok, [](Buffers &b, std::int32_t n) {
        // Here k is the modulus size in bytes: 1024 / 8 = 128, and 128 - 42 = 86, so a record of
        // 87 bytes is refused.
        D_DEPOT(&b.status, size_of(field_of(1024)), field_of(1024).data(), n, b.in.data(), &b.cell, b.out.data());
    });
    add_edge(cases, "D_EXDEPOT_deposit_length", CORVSEC_MAX_DEPOSIT_SIZE, Code::verification_failed,
             [](Buffers &b, std::int32_t n) {
                 D_EXDEPOT(&b.status, size_of(field_of(1024)), field_of(1024).data(), 16, b.in.data(), n, b.in.data());
             });
    // A whole file into memory produces at most CORVSEC_MAX_MEMORY_OUTPUT
    // bytes: 575 plaintext bytes pad to 576, 576 to 584.
    add_edge(cases, "D_CHIF_whole_file_into_memory", 575, Code::ok, [](Buffers &b, std::int32_t n) {
        // The number picks the file: 575 opens P575 and 576 opens P576, both written by
        // SetUpTestSuite. A change of the edge needs matching files there.
        const std::string text = "c:\\P" + std::to_string(n);
        cipher_call(true, b, 0, text_length(text), CORVSEC_LOCATION_FILE, text.c_str());
    });
    add_edge(cases, "D_DECHIF_whole_file_into_memory", CORVSEC_MAX_MEMORY_OUTPUT, Code::ok,
             [](Buffers &b, std::int32_t n) {
                 // Ciphertext grows in blocks of 8 bytes, so the next size after 576 is 584, hence
                 // the step of 8. C584 holds only 576 bytes of plaintext, yet it must be refused:
                 // the limit counts the size before the padding is removed. The files exist only
                 // as C576 and C584, so this relies on CORVSEC_MAX_MEMORY_OUTPUT being 576.
                 const std::string text = "c:\\C" + std::to_string(n);
                 cipher_call(false, b, 0, text_length(text), CORVSEC_LOCATION_FILE, text.c_str());
             },
             Code::bad_argument, 8);
    // A file input of an explicit length: the file's size exactly, or one
    // more than it holds.
    add_edge(cases, "file_input_length", 575, Code::ok, [](Buffers &b, std::int32_t n) {
        // The file stays P575 while the stated length moves, so 576 asks for one byte more than it
        // holds. That is a fault of the file and not of the argument, hence file_error.
        cipher_call(true, b, n, text_length("c:\\P575"), CORVSEC_LOCATION_FILE, "c:\\P575");
    }, Code::file_error);

    // Two faults at once: the one checked first answers.
    auto order = [&](const std::string &name, Call call, Code expected) { cases.push_back({name, std::move(call), expected}); };
    order("D_SIGN_bad_length_before_unknown_number",
          [](Buffers &b) { D_SIGN(&b.status, 5, -1, b.in.data(), &b.cell, b.out.data()); }, Code::bad_argument);
    // Eight bytes is an acceptable length, so the number 5 is the first fault met. The answer
    // shows that key numbers are checked without an open device.
    order("D_SIGN_unknown_number_before_no_device",
          [](Buffers &b) { D_SIGN(&b.status, 5, 8, b.in.data(), &b.cell, b.out.data()); }, Code::no_such_key);
    order("A_K2_bad_length_before_unknown_number",
          [](Buffers &b) { A_K2(&b.status, 3, CORVSEC_MAX_ENVELOPE_SIZE + 1, b.in.data(), &b.cell, b.out.data()); },
          Code::bad_argument);
    order("L_ACCR_null_output_before_unknown_number",
          [](Buffers &b) { L_ACCR(&b.status, 3, &b.cell, nullptr); }, Code::bad_argument);
    order("D_CHIF_unknown_algorithm_before_missing_file", [](Buffers &b) {
        // The algorithm 3 is the first fault; the path, 9 characters long, names a file that the
        // suite never creates.
        D_CHIF(&b.status, 3, CORVSEC_CIPHER_MODE, 8, 8, kDesKey.data(), 0, 9, CORVSEC_LOCATION_FILE, "c:\\NONE.X",
               &b.cell, 0, CORVSEC_LOCATION_MEMORY, b.out.data());
    }, Code::bad_argument);
    order("D_CHIF_unknown_output_location_before_missing_file", [](Buffers &b) {
        D_CHIF(&b.status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, kDesKey.data(), 0, 9, CORVSEC_LOCATION_FILE,
               "c:\\NONE.X", &b.cell, 0, 3, b.out.data());
    }, Code::bad_argument);
    order("V_SIGN_oversized_signature_before_malformed_field", [](Buffers &b) {
        // The filler bytes are no valid key field, but the oversized signature must be noticed
        // before the field is parsed.
        V_SIGN(&b.status, 66, b.in.data(), 20, b.in.data(), CORVSEC_MAX_SIGNATURE_SIZE + 1, b.in.data(), &b.cell,
               b.out.data());
    }, Code::bad_argument);
    order("D_HASH_unknown_mode_before_missing_file", [](Buffers &b) {
        D_HASH_INIT(&b.status, b.out.data(), CORVSEC_HASH_SHA1, 3, 0, 9, CORVSEC_LOCATION_FILE, "c:\\NONE.X");
    }, Code::bad_argument);
    return cases;
}

class ApiEdges : public ::testing::TestWithParam<EdgeCase> {
protected:
    // Runs once before the first case. The cases only read these files and write their results to
    // memory, so they can share them in any order.
    static void SetUpTestSuite() {
        // Must come first, because root() reads through this pointer.
        scratch_ = std::make_unique<Scratch>();
        const fs::path drive = root() / "drives" / "c";
        fs::create_directories(drive);
        for (int size : {575, 576}) corvsec::support::write_text(drive / ("P" + std::to_string(size)), std::string(static_cast<std::size_t>(size), 'q'));
        // Ciphertexts of 576 and 584 bytes: a whole block of padding after
        // 568 and 576 plaintext bytes.
        corvsec::support::point_library_at(scratch_->environment, root() / "drives", root() / "no_store");
        // Names a file that is never created, so no device is configured.
        scratch_->environment.set("CORVSEC_DEVICES", (root() / "no_devices.conf").string());
        for (int size : {568, 576}) {
            // The suffix .IN keeps this input apart from the P576 written above, which the
            // encryption case reads.
            const std::string plain_text = "c:\\P" + std::to_string(size) + ".IN";
            corvsec::support::write_text(drive / ("P" + std::to_string(size) + ".IN"), std::string(static_cast<std::size_t>(size), 'c'));
            // A plaintext that is already a multiple of 8 gains a full block: 568 becomes C576 and
            // 576 becomes C584.
            const std::string out = "c:\\C" + std::to_string(size + 8);
            std::uint8_t status = 0xee;
            std::int32_t length = 0;
            // The output goes to a file because 584 bytes would exceed what a whole file may
            // produce in memory. The drive folder and the library settings must be in place before
            // this call, since both paths start with c:.
            D_CHIF(&status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, kDesKey.data(), 0, text_length(plain_text),
                   CORVSEC_LOCATION_FILE, plain_text.c_str(), &length, text_length(out), CORVSEC_LOCATION_FILE,
                   const_cast<char *>(out.c_str()));
            ASSERT_EQ(status, 0);
        }
    }
    static void TearDownTestSuite() { scratch_.reset(); }
    // Valid only between SetUpTestSuite and TearDownTestSuite.
    static const fs::path &root() { return scratch_->folder.path(); }

    // Members are destroyed in reverse order, so the environment goes before the folder its
    // settings point into.
    struct Scratch {
        corvsec::support::TempFolder folder{"corvsec_api_edges"};
        corvsec::support::ScopedEnvironment environment;
    };
    static inline std::unique_ptr<Scratch> scratch_;
};

TEST_P(ApiEdges, AnswersTheCodeOfTheCheckThatComesFirst) {
    // Checked first, so that a failed key generation is reported as such and not as a wrong status
    // from a later call.
    ASSERT_FALSE(field_of(512).empty());
    ASSERT_FALSE(field_of(1024).empty());
    // Each case gets fresh buffers, so nothing carries over from one to another.
    Buffers b;
    GetParam().call(b);
    EXPECT_EQ(static_cast<int>(b.status), code(GetParam().expected));
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Limits, ApiEdges, ::testing::ValuesIn(edges_without_a_device()),
                         [](const ::testing::TestParamInfo<EdgeCase> &info) { return info.param.name; });

// With the device open and no code presented, the key number still comes
// before the code, and lengths before both.
class ApiEdgesOnADevice : public ::testing::Test {
protected:
    void SetUp() override {
        // The library must be pointed at the store before OP_DEV looks for the device.
        disk_.point_library(environment_);
        std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};
        // Opens the device without a call to V_CODE, which is the state the cases below depend on.
        OP_DEV(&b_.status, 4, "DISK", &handle_, context.data());
        ASSERT_EQ(b_.status, 0);
    }
    void TearDown() override { CL_DEV(&b_.status, &handle_); }

    // Declared before the environment, so it is destroyed after it and the store outlasts the
    // settings that name it.
    const corvsec::support::DiskStore disk_{"corvsec_api_edges_device"};
    corvsec::support::ScopedEnvironment environment_;
    Buffers b_;
    std::int32_t handle_ = 0;
};

TEST_F(ApiEdgesOnADevice, LengthsThenNumbersThenTheCode) {
    // Key number 0 passes the number check for D_SIGN and A_K2, so those cases stop at the missing
    // code. D_ACCR gets as far as judging the accreditation itself, although no code was
    // presented.
    const std::vector<EdgeCase> cases = {
        {"D_SIGN_oversized_before_no_code",
         [](Buffers &b) { D_SIGN(&b.status, 0, CORVSEC_MAX_MESSAGE_SIZE + 1, b.in.data(), &b.cell, b.out.data()); },
         Code::bad_argument},
        {"D_SIGN_unknown_number_before_no_code",
         [](Buffers &b) { D_SIGN(&b.status, 5, 8, b.in.data(), &b.cell, b.out.data()); }, Code::no_such_key},
        {"D_SIGN_longest_message_then_no_code",
         [](Buffers &b) { D_SIGN(&b.status, 0, CORVSEC_MAX_MESSAGE_SIZE, b.in.data(), &b.cell, b.out.data()); },
         Code::code_not_presented},
        {"D_AUTH_unknown_number_before_no_code",
         [](Buffers &b) { D_AUTH(&b.status, 3, 8, b.in.data(), &b.cell, b.out.data()); }, Code::no_such_key},
        {"A_K2_longest_envelope_then_no_code",
         [](Buffers &b) { A_K2(&b.status, 0, CORVSEC_MAX_ENVELOPE_SIZE, b.in.data(), &b.cell, b.out.data()); },
         Code::code_not_presented},
        {"A_K1_oversized_before_no_code",
         [](Buffers &b) { A_K1(&b.status, 0, CORVSEC_MAX_ENVELOPE_SIZE + 1, b.in.data(), &b.cell, b.out.data()); },
         Code::bad_argument},
        {"L_ACCR_unknown_number", [](Buffers &b) { L_ACCR(&b.status, 3, &b.cell, b.out.data()); }, Code::no_such_key},
        {"D_ACCR_longest_then_invalid", [](Buffers &b) { D_ACCR(&b.status, CORVSEC_MAX_ACCREDITATION_SIZE, b.in.data()); },
         Code::invalid_accreditation},
    };
    for (const EdgeCase &c : cases) {
        // The buffers are shared by all the cases here, so the status is reset to keep an earlier
        // answer from passing for this one.
        b_.status = 0xee;
        c.call(b_);
        // A mismatch does not stop the loop, and the name tells which case failed.
        EXPECT_EQ(static_cast<int>(b_.status), code(c.expected)) << c.name;
    }
}

}  // namespace
