// Bad calls of every entry point: each must answer its own code, set every
// output length cell to 0 and leave every output buffer untouched. A null
// pointer in each pointer position is generated for every operation; the
// table adds the faulty lengths, selectors, location kinds and names.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/code.h"
#include "corvsec.h"
#include "crypto/rsa.h"
#include "support/test_support.h"

namespace {

using corvsec::Code;
namespace fs = std::filesystem;

constexpr std::int32_t kSentinel = 0x5a5a5a5a;
constexpr std::uint8_t kUntouched = 0xc3;

// A valid 512-bit public-key field (66 bytes), made once.
const std::vector<std::uint8_t> &public_field() {
    static const std::vector<std::uint8_t> field = [] {
        std::unique_ptr<corvsec::crypto::RsaKey> key;
        if (corvsec::crypto::RsaKey::generate(512, key) != Code::ok) return std::vector<std::uint8_t>{};
        return key->public_field();
    }();
    return field;
}

// Everything a call may point at. Outputs are filled with kUntouched, cells
// with kSentinel; inputs hold valid values.
struct Workspace {
    std::uint8_t status = 0xee;
    std::int32_t cell_a = kSentinel;
    std::int32_t cell_b = kSentinel;
    std::array<std::uint8_t, 1024> out_a{};
    std::array<std::uint8_t, 256> out_b{};
    std::array<std::uint8_t, 64> out_c{};
    std::array<std::uint8_t, 64> out_d{};
    std::array<std::uint8_t, 256> state{};
    std::array<std::uint8_t, 256> context{};
    std::array<std::uint8_t, 64> info{};

    std::vector<std::uint8_t> field = public_field();
    std::vector<std::uint8_t> malformed_field;  // header announces 1024 bits
    std::array<std::uint8_t, 24> key{};         // key bytes then IV, for DES and 3DES
    std::array<std::uint8_t, 1024> data{};
    std::string file_in = "c:\\IN.DAT";         // 100 bytes
    std::string file_big = "c:\\BIG.DAT";       // 600 bytes
    std::string file_missing = "c:\\NONE.DAT";
    std::string file_out = "c:\\OUT.DAT";
    std::string code = "0000";

    Workspace() {
        out_a.fill(kUntouched);
        out_b.fill(kUntouched);
        out_c.fill(kUntouched);
        out_d.fill(kUntouched);
        state.fill(kUntouched);
        context.fill(kUntouched);
        info.fill(kUntouched);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
        malformed_field = field;
        if (malformed_field.size() >= 2) malformed_field[0] = 0x04;  // 1024 bits in a 66-byte field
    }

    // What the outputs hold, to tell whether a call touched them.
    std::vector<std::uint8_t> outputs() const {
        std::vector<std::uint8_t> all;
        all.insert(all.end(), out_a.begin(), out_a.end());
        all.insert(all.end(), out_b.begin(), out_b.end());
        all.insert(all.end(), out_c.begin(), out_c.end());
        all.insert(all.end(), out_d.begin(), out_d.end());
        all.insert(all.end(), state.begin(), state.end());
        all.insert(all.end(), context.begin(), context.end());
        all.insert(all.end(), info.begin(), info.end());
        return all;
    }
};

// One bad call as a test parameter.
struct BadCall {
    std::string name;
    std::function<void(Workspace &)> run;  // makes the call and checks it
};

void PrintTo(const BadCall &call, std::ostream *out) { *out << call.name; }

template <class... A>
using Arguments = std::tuple<A...>;

template <class... A>
struct Mutation {
    std::string label;
    Code expected;
    std::function<void(Arguments<A...> &, Workspace &)> change;
};

template <class... A>
struct Operation {
    std::string name;
    void (*function)(A...);
    std::function<Arguments<A...>(Workspace &)> valid;
    std::vector<Mutation<A...>> cases;
    bool keeps_cells = false;  // CL_DEV keeps its handle cell on failure
};

template <std::size_t I, class V>
auto set(V value) {
    return [value](auto &arguments, Workspace &) { std::get<I>(arguments) = value; };
}

template <class T>
void expect_cleared(T, bool) {}
inline void expect_cleared(std::int32_t *cell, bool keeps) {
    if (cell != nullptr && !keeps) {
        EXPECT_EQ(*cell, 0) << "an output length cell was not cleared";
    }
}

// Runs `arguments` and checks the outcome of a failing call. `expected`
// empty: no status byte was given, so none can be read.
template <class... A>
void check_failure(const Operation<A...> &operation, Arguments<A...> arguments, Workspace &w,
                   std::optional<Code> expected) {
    const std::vector<std::uint8_t> before = w.outputs();
    std::apply(operation.function, arguments);
    if (expected) {
        EXPECT_EQ(static_cast<int>(w.status), static_cast<int>(*expected));
    }
    std::apply([&](auto... argument) { (expect_cleared(argument, operation.keeps_cells), ...); },
               arguments);
    EXPECT_TRUE(w.outputs() == before) << "a failing call wrote to an output buffer";
}

template <class... A, std::size_t... I>
void add_null_pointer_calls(std::vector<BadCall> &calls, const Operation<A...> &operation,
                            std::index_sequence<I...>) {
    auto add = [&](auto index) {
        constexpr std::size_t position = decltype(index)::value;
        using Type = std::tuple_element_t<position, Arguments<A...>>;
        if constexpr (std::is_pointer_v<Type>) {
            calls.push_back({operation.name + "_null_argument_" + std::to_string(position),
                             [operation](Workspace &w) {
                                 Arguments<A...> arguments = operation.valid(w);
                                 std::get<position>(arguments) = nullptr;
                                 check_failure(operation, arguments, w,
                                               position == 0 ? std::nullopt
                                                             : std::optional<Code>(Code::bad_argument));
                             }});
        }
    };
    (add(std::integral_constant<std::size_t, I>{}), ...);
}

template <class... A>
void add_calls(std::vector<BadCall> &calls, const Operation<A...> &operation) {
    add_null_pointer_calls(calls, operation, std::index_sequence_for<A...>{});
    for (const Mutation<A...> &mutation : operation.cases)
        calls.push_back({operation.name + "_" + mutation.label, [operation, mutation](Workspace &w) {
                             Arguments<A...> arguments = operation.valid(w);
                             mutation.change(arguments, w);
                             check_failure(operation, arguments, w, mutation.expected);
                         }});
}

template <class... A>
Operation<A...> operation(std::string name, void (*function)(A...),
                          std::function<Arguments<A...>(Workspace &)> valid,
                          std::vector<Mutation<A...>> cases) {
    return Operation<A...>{std::move(name), function, std::move(valid), std::move(cases)};
}

const char *text(const std::string &s) { return s.c_str(); }
std::int32_t length_of(const std::string &s) { return static_cast<std::int32_t>(s.size()); }

// (status, key number, length, input, output length cell, output): the
// private-key operations D_SIGN, D_AUTH, A_K2, A_K1 and A_K1M.
using NumberedArguments = Arguments<std::uint8_t *, std::int32_t, std::int32_t, const std::uint8_t *,
                                    std::int32_t *, std::uint8_t *>;

// D_SIGN and D_AUTH: a key number and a message of `length` bytes; no key
// bears `unknown_number`.
void add_message_calls(std::vector<BadCall> &calls, std::string name,
                       void (*function)(std::uint8_t *, std::int32_t, std::int32_t, const std::uint8_t *,
                                        std::int32_t *, std::uint8_t *),
                       std::int32_t length, std::int32_t unknown_number) {
    add_calls(calls, operation(std::move(name), function,
        {[length](Workspace &w) { return NumberedArguments{&w.status, 0, length, w.data.data(), &w.cell_a, w.out_b.data()}; }},
        {{"negative_length", Code::bad_argument, set<2>(-1)},
         {"oversized_length", Code::bad_argument, set<2>(CORVSEC_MAX_MESSAGE_SIZE + 1)},
         {"unknown_number", Code::no_such_key, set<1>(unknown_number)},
         {"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}}));
}

// ---- The table, by operation -------------------------------------------------

void add_device_calls(std::vector<BadCall> &calls) {
    add_calls(calls, operation("OP_DEV", &OP_DEV,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, const char *, std::int32_t *, std::uint8_t *>{
            &w.status, 4, "DISK", &w.cell_a, w.context.data()}; }},
        {{"negative_name_length", Code::bad_argument, set<1>(-1)},
         {"oversized_name_length", Code::bad_argument, set<1>(CORVSEC_MAX_NAME_LENGTH + 1)},
         {"empty_name", Code::unknown_device, set<1>(0)},
         {"name_prefix", Code::unknown_device, set<1>(3)},
         {"lower_case_name", Code::unknown_device, set<2>("disk")},
         {"longer_name", Code::unknown_device, [](auto &a, Workspace &) { std::get<1>(a) = 5; std::get<2>(a) = "DISKS"; }}}));

    add_calls(calls, operation("D_INTRO", &D_INTRO,
        {[](Workspace &w) {
            // A context of the right form naming handle 1.
            w.context.fill(0);
            std::memcpy(w.context.data(), "CVSC\x01\x02\x01\x02\x00\x00\x00\x01", 12);
            return Arguments<std::uint8_t *, std::uint8_t *, std::int32_t *, std::uint8_t *>{
                &w.status, w.info.data(), &w.cell_a, w.context.data()}; }},
        {{"context_not_from_OP_DEV", Code::bad_argument, [](auto &, Workspace &w) { w.context.fill(0); }},
         {"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}}));

    add_calls(calls, operation("V_CODE", &V_CODE,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, const char *, std::int32_t *>{
            &w.status, 4, text(w.code), &w.cell_a}; }},
        {{"negative_code_length", Code::bad_argument, set<1>(-1)},
         {"empty_code", Code::bad_argument, set<1>(0)},
         {"oversized_code_length", Code::bad_argument, set<1>(CORVSEC_MAX_CODE_LENGTH + 1)},
         {"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}}));

    add_calls(calls, operation("D_RET", &D_RET,
        {[](Workspace &w) { return Arguments<std::uint8_t *>{&w.status}; }},
        {{"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}}));

    auto close = operation("CL_DEV", &CL_DEV,
        {[](Workspace &w) { w.cell_a = 1; return Arguments<std::uint8_t *, std::int32_t *>{&w.status, &w.cell_a}; }},
        {{"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}});
    close.keeps_cells = true;
    add_calls(calls, close);
}

using HashArguments = Arguments<std::uint8_t *, std::uint8_t *, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t, std::int32_t, const void *>;

void add_hash_calls(std::vector<BadCall> &calls, std::string name,
                    void (*function)(std::uint8_t *, std::uint8_t *, std::int32_t, std::int32_t,
                                     std::int32_t, std::int32_t, std::int32_t, const void *),
                    bool needs_started_state) {
    std::vector<Mutation<std::uint8_t *, std::uint8_t *, std::int32_t, std::int32_t, std::int32_t,
                         std::int32_t, std::int32_t, const void *>>
        cases{
            {"unknown_algorithm_0", Code::bad_argument, set<2>(0)},
            {"unknown_algorithm_3", Code::bad_argument, set<2>(3)},
            {"cipher_mode_constant", Code::bad_argument, set<3>(CORVSEC_CIPHER_MODE)},
            {"unknown_mode", Code::bad_argument, set<3>(3)},
            {"negative_length", Code::bad_argument, set<4>(-1)},
            {"unknown_location_0", Code::bad_argument, set<6>(0)},
            {"unknown_location_3", Code::bad_argument, set<6>(3)},
            {"memory_with_name_length", Code::bad_argument, set<5>(9)},
            {"file_name_length_zero", Code::bad_argument,
             [](HashArguments &a, Workspace &w) { std::get<5>(a) = 0; std::get<6>(a) = CORVSEC_LOCATION_FILE; std::get<7>(a) = w.file_in.c_str(); }},
            {"file_name_length_negative", Code::bad_argument,
             [](HashArguments &a, Workspace &w) { std::get<5>(a) = -9; std::get<6>(a) = CORVSEC_LOCATION_FILE; std::get<7>(a) = w.file_in.c_str(); }},
            {"file_name_length_oversized", Code::bad_argument,
             [](HashArguments &a, Workspace &w) { std::get<5>(a) = CORVSEC_MAX_NAME_LENGTH + 1; std::get<6>(a) = CORVSEC_LOCATION_FILE; std::get<7>(a) = w.file_in.c_str(); }},
            {"file_name_length_past_text", Code::bad_argument,
             [](HashArguments &a, Workspace &w) { std::get<5>(a) = length_of(w.file_in) + 1; std::get<6>(a) = CORVSEC_LOCATION_FILE; std::get<7>(a) = w.file_in.c_str(); }},
            {"file_path_leaving_drive", Code::bad_argument,
             [](HashArguments &a, Workspace &) { std::get<5>(a) = 12; std::get<6>(a) = CORVSEC_LOCATION_FILE; std::get<7>(a) = "c:\\..\\IN.DAT"; }},
            {"file_missing", Code::file_error,
             [](HashArguments &a, Workspace &w) { std::get<4>(a) = 0; std::get<5>(a) = length_of(w.file_missing); std::get<6>(a) = CORVSEC_LOCATION_FILE; std::get<7>(a) = w.file_missing.c_str(); }},
            {"file_shorter_than_length", Code::file_error,
             [](HashArguments &a, Workspace &w) { std::get<4>(a) = 101; std::get<5>(a) = length_of(w.file_in); std::get<6>(a) = CORVSEC_LOCATION_FILE; std::get<7>(a) = w.file_in.c_str(); }},
        };
    if (needs_started_state) {
        cases.push_back({"state_not_started", Code::bad_argument,
                         [](HashArguments &, Workspace &w) { w.state.fill(0); }});
        // No data means no piece to hash: the state is still checked.
        cases.push_back({"state_not_started_no_data", Code::bad_argument,
                         [](HashArguments &a, Workspace &w) { w.state.fill(0); std::get<4>(a) = 0; }});
        cases.push_back({"state_finished_no_data", Code::bad_argument,
                         [](HashArguments &a, Workspace &w) {
                             std::uint8_t status = 0xff;
                             D_HASH_END(&status, w.state.data(), CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 0, 0,
                                        CORVSEC_LOCATION_MEMORY, w.data.data());
                             EXPECT_EQ(status, 0);
                             std::get<4>(a) = 0;
                         }});
    }
    add_calls(calls, operation(std::move(name), function,
        {[needs_started_state](Workspace &w) {
            if (needs_started_state) {
                std::uint8_t status = 0xff;
                D_HASH_INIT(&status, w.state.data(), CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 0, 0,
                            CORVSEC_LOCATION_MEMORY, w.data.data());
                EXPECT_EQ(status, 0);
            }
            return HashArguments{&w.status, w.state.data(), CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 17, 0,
                                 CORVSEC_LOCATION_MEMORY, w.data.data()}; }},
        std::move(cases)));
}

void add_signature_calls(std::vector<BadCall> &calls) {
    add_calls(calls, operation("L_ACCR", &L_ACCR,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, std::int32_t *, std::uint8_t *>{
            &w.status, 0, &w.cell_a, w.out_a.data()}; }},
        {{"unknown_number_3", Code::no_such_key, set<1>(3)},
         {"unknown_number_negative", Code::no_such_key, set<1>(-1)},
         {"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}}));

    add_calls(calls, operation("D_ACCR", &D_ACCR,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, const std::uint8_t *>{
            &w.status, 168, w.data.data()}; }},
        {{"negative_length", Code::bad_argument, set<1>(-1)},
         {"oversized_length", Code::bad_argument, set<1>(CORVSEC_MAX_ACCREDITATION_SIZE + 1)},
         {"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}}));

    add_message_calls(calls, "D_SIGN", &D_SIGN, 32, 5);

    add_calls(calls, operation("D_CPDECIPH", &D_CPDECIPH,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t *, std::uint8_t *>{
            &w.status, 66, w.field.data(), 64, w.data.data(), &w.cell_a, w.out_b.data()}; }},
        {{"key_length_zero", Code::bad_argument, set<1>(0)},
         {"key_length_negative", Code::bad_argument, set<1>(-1)},
         {"key_length_oversized", Code::bad_argument, set<1>(CORVSEC_MAX_KEY_FIELD_SIZE + 1)},
         {"length_zero", Code::bad_argument, set<3>(0)},
         {"length_negative", Code::bad_argument, set<3>(-1)},
         {"length_oversized", Code::bad_argument, set<3>(CORVSEC_MAX_BLOCK_SIZE + 1)},
         {"length_not_the_modulus_size", Code::bad_format, set<3>(63)},
         {"key_length_not_the_field", Code::bad_format, set<1>(65)},
         {"malformed_field", Code::bad_format, [](auto &a, Workspace &w) { std::get<2>(a) = w.malformed_field.data(); }}}));
}

using TransportArguments = Arguments<std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t,
                                     std::int32_t, std::int32_t, std::uint8_t *, std::int32_t *, std::uint8_t *>;

void add_transport_calls(std::vector<BadCall> &calls) {
    for (auto [name, function] : {std::pair{"D_K2_2", &D_K2_2}, std::pair{"D_K1", &D_K1}}) {
        add_calls(calls, operation(name, function,
            {[](Workspace &w) { return TransportArguments{&w.status, 66, w.field.data(), CORVSEC_CIPHER_DES, 8, 8,
                                                          w.out_c.data(), &w.cell_a, w.out_a.data()}; }},
            {{"triple_des_algorithm", Code::bad_argument, set<3>(CORVSEC_CIPHER_TRIPLE_DES)},
             {"unknown_algorithm", Code::bad_argument, set<3>(0)},
             {"key_bytes_16", Code::bad_argument, set<4>(16)},
             {"key_bytes_7", Code::bad_argument, set<4>(7)},
             {"iv_bytes_7", Code::bad_argument, set<5>(7)},
             {"iv_bytes_negative", Code::bad_argument, set<5>(-8)},
             {"key_length_zero", Code::bad_argument, set<1>(0)},
             {"key_length_oversized", Code::bad_argument, set<1>(CORVSEC_MAX_KEY_FIELD_SIZE + 1)},
             {"malformed_field", Code::bad_format, [](auto &a, Workspace &w) { std::get<2>(a) = w.malformed_field.data(); }}}));
    }

    using K1mArguments = Arguments<std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, std::int32_t,
                                   std::int32_t, std::int32_t, std::uint8_t *, std::uint8_t *, std::uint8_t *,
                                   std::int32_t *, std::uint8_t *>;
    add_calls(calls, operation("D_K1M", &D_K1M,
        {[](Workspace &w) { return K1mArguments{&w.status, 66, w.field.data(), CORVSEC_CIPHER_TRIPLE_DES, 8, 8, 8,
                                                w.out_c.data(), w.out_d.data(), w.info.data(), &w.cell_a, w.out_a.data()}; }},
        {{"des_algorithm", Code::bad_argument, set<3>(CORVSEC_CIPHER_DES)},
         {"k11_bytes_16", Code::bad_argument, set<4>(16)},
         {"k12_bytes_0", Code::bad_argument, set<5>(0)},
         {"iv_bytes_9", Code::bad_argument, set<6>(9)},
         {"key_length_negative", Code::bad_argument, set<1>(-66)},
         {"malformed_field", Code::bad_format, [](auto &a, Workspace &w) { std::get<2>(a) = w.malformed_field.data(); }}}));

    for (auto [name, function] : {std::pair{"A_K2", &A_K2}, std::pair{"A_K1", &A_K1}, std::pair{"A_K1M", &A_K1M}}) {
        add_calls(calls, operation(name, function,
            {[](Workspace &w) { return NumberedArguments{&w.status, 0, 64, w.data.data(), &w.cell_a, w.out_a.data()}; }},
            {{"length_zero", Code::bad_argument, set<2>(0)},
             {"length_negative", Code::bad_argument, set<2>(-1)},
             {"length_oversized", Code::bad_argument, set<2>(CORVSEC_MAX_ENVELOPE_SIZE + 1)},
             {"unknown_number", Code::no_such_key, set<1>(3)},
             {"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}}));
    }
}

void add_auth_calls(std::vector<BadCall> &calls) {
    add_calls(calls, operation("D_ALEA", &D_ALEA,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, std::uint8_t *>{&w.status, 24, w.out_a.data()}; }},
        {{"negative_count", Code::bad_argument, set<1>(-1)},
         {"oversized_count", Code::bad_argument, set<1>(CORVSEC_MAX_RANDOM_COUNT + 1)}}));

    add_message_calls(calls, "D_AUTH", &D_AUTH, 8, 7);

    add_calls(calls, operation("DV_AUTH", &DV_AUTH,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, const std::uint8_t *>{
            &w.status, 66, w.field.data(), 8, w.data.data(), 64, w.data.data()}; }},
        {{"key_length_oversized", Code::bad_argument, set<1>(CORVSEC_MAX_KEY_FIELD_SIZE + 1)},
         {"challenge_length_negative", Code::bad_argument, set<3>(-1)},
         {"authenticator_length_zero", Code::bad_argument, set<5>(0)},
         {"authenticator_length_oversized", Code::bad_argument, set<5>(CORVSEC_MAX_AUTHENTICATOR_SIZE + 1)},
         {"malformed_field", Code::bad_format, [](auto &a, Workspace &w) { std::get<2>(a) = w.malformed_field.data(); }},
         {"authenticator_rejected", Code::verification_failed, [](auto &, Workspace &) {}}}));

    add_calls(calls, operation("V_SIGN", &V_SIGN,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t *, std::uint8_t *>{
            &w.status, 66, w.field.data(), 63, w.data.data(), 64, w.data.data(), &w.cell_a, w.out_b.data()}; }},
        {{"key_length_negative", Code::bad_argument, set<1>(-1)},
         {"data_length_negative", Code::bad_argument, set<3>(-1)},
         {"data_length_oversized", Code::bad_argument, set<3>(CORVSEC_MAX_MESSAGE_SIZE + 1)},
         {"signature_length_zero", Code::bad_argument, set<5>(0)},
         {"signature_length_oversized", Code::bad_argument, set<5>(CORVSEC_MAX_SIGNATURE_SIZE + 1)},
         {"malformed_field", Code::bad_format, [](auto &a, Workspace &w) { std::get<2>(a) = w.malformed_field.data(); }},
         {"signature_rejected", Code::verification_failed, [](auto &, Workspace &) {}}}));
}

void add_escrow_calls(std::vector<BadCall> &calls) {
    add_calls(calls, operation("L_CLESEQ", &L_CLESEQ,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::uint8_t *, std::int32_t *, std::uint8_t *>{
            &w.status, w.info.data(), &w.cell_a, w.out_b.data()}; }},
        {{"device_not_open", Code::device_not_open, [](auto &, Workspace &) {}}}));

    add_calls(calls, operation("D_DEPOT", &D_DEPOT,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t *, std::uint8_t *>{
            &w.status, 66, w.field.data(), 16, w.data.data(), &w.cell_a, w.out_b.data()}; }},
        {{"key_length_zero", Code::bad_argument, set<1>(0)},
         {"record_length_negative", Code::bad_argument, set<3>(-1)},
         {"record_length_oversized", Code::bad_argument, set<3>(CORVSEC_MAX_RECORD_SIZE + 1)},
         {"malformed_field", Code::bad_format, [](auto &a, Workspace &w) { std::get<2>(a) = w.malformed_field.data(); }}}));

    add_calls(calls, operation("D_EXDEPOT", &D_EXDEPOT,
        {[](Workspace &w) { return Arguments<std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, const std::uint8_t *, std::int32_t, const std::uint8_t *>{
            &w.status, 66, w.field.data(), 16, w.data.data(), 64, w.data.data()}; }},
        {{"key_length_oversized", Code::bad_argument, set<1>(CORVSEC_MAX_KEY_FIELD_SIZE + 1)},
         {"record_length_negative", Code::bad_argument, set<3>(-1)},
         {"record_length_oversized", Code::bad_argument, set<3>(CORVSEC_MAX_RECORD_SIZE + 1)},
         {"deposit_length_zero", Code::bad_argument, set<5>(0)},
         {"deposit_length_oversized", Code::bad_argument, set<5>(CORVSEC_MAX_DEPOSIT_SIZE + 1)},
         {"malformed_field", Code::bad_format, [](auto &a, Workspace &w) { std::get<2>(a) = w.malformed_field.data(); }},
         {"deposit_rejected", Code::verification_failed, [](auto &, Workspace &) {}}}));
}

using CipherArguments = Arguments<std::uint8_t *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                  const std::uint8_t *, std::int32_t, std::int32_t, std::int32_t, const void *,
                                  std::int32_t *, std::int32_t, std::int32_t, void *>;
using SealArguments = Arguments<std::uint8_t *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                const std::uint8_t *, std::int32_t, std::int32_t, std::int32_t, const void *,
                                std::int32_t *, std::uint8_t *>;

// Selector and input-descriptor faults shared by D_CHIF, D_DECHIF and D_SCEL
// (their first ten arguments agree).
template <class Tuple>
std::vector<std::pair<std::string, std::pair<Code, std::function<void(Tuple &, Workspace &)>>>> selector_and_input_faults() {
    using Change = std::function<void(Tuple &, Workspace &)>;
    auto file_input = [](std::int32_t length, const std::string Workspace::*path, std::int32_t extra) -> Change {
        return [=](Tuple &a, Workspace &w) {
            std::get<6>(a) = length;
            std::get<7>(a) = length_of(w.*path) + extra;
            std::get<8>(a) = CORVSEC_LOCATION_FILE;
            std::get<9>(a) = (w.*path).c_str();
        };
    };
    return {
        {"unknown_algorithm_0", {Code::bad_argument, set<1>(0)}},
        {"unknown_algorithm_3", {Code::bad_argument, set<1>(3)}},
        {"hash_mode_constant", {Code::bad_argument, set<2>(CORVSEC_HASH_MODE)}},
        {"mode_zero", {Code::bad_argument, set<2>(0)}},
        {"des_with_16_byte_key", {Code::bad_argument, set<3>(16)}},
        {"triple_des_with_8_byte_key", {Code::bad_argument, [](Tuple &a, Workspace &) { std::get<1>(a) = CORVSEC_CIPHER_TRIPLE_DES; std::get<3>(a) = 8; }}},
        {"key_length_negative", {Code::bad_argument, set<3>(-8)}},
        {"iv_length_0", {Code::bad_argument, set<4>(0)}},
        {"iv_length_16", {Code::bad_argument, set<4>(16)}},
        {"input_length_negative", {Code::bad_argument, set<6>(-1)}},
        {"input_unknown_location", {Code::bad_argument, set<8>(3)}},
        {"input_memory_with_name_length", {Code::bad_argument, set<7>(1)}},
        {"input_file_name_length_zero", {Code::bad_argument, file_input(0, &Workspace::file_in, -length_of("c:\\IN.DAT"))}},
        {"input_file_name_length_past_text", {Code::bad_argument, file_input(0, &Workspace::file_in, 1)}},
        {"input_file_name_length_oversized", {Code::bad_argument, [file_input](Tuple &a, Workspace &w) { file_input(0, &Workspace::file_in, 0)(a, w); std::get<7>(a) = CORVSEC_MAX_NAME_LENGTH + 1; }}},
        {"input_file_missing", {Code::file_error, file_input(0, &Workspace::file_missing, 0)}},
        {"input_file_shorter_than_length", {Code::file_error, file_input(101, &Workspace::file_in, 0)}},
    };
}

void add_cipher_calls(std::vector<BadCall> &calls) {
    for (auto [name, function] : {std::pair{"D_CHIF", &D_CHIF}, std::pair{"D_DECHIF", &D_DECHIF}}) {
        std::vector<Mutation<std::uint8_t *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                             const std::uint8_t *, std::int32_t, std::int32_t, std::int32_t, const void *,
                             std::int32_t *, std::int32_t, std::int32_t, void *>> cases;
        for (auto &[label, fault] : selector_and_input_faults<CipherArguments>())
            cases.push_back({label, fault.first, fault.second});
        cases.push_back({"output_unknown_location", Code::bad_argument, set<12>(0)});
        cases.push_back({"output_memory_with_name_length", Code::bad_argument, set<11>(9)});
        cases.push_back({"output_file_name_length_past_text", Code::bad_argument,
                         [](CipherArguments &a, Workspace &w) { std::get<11>(a) = length_of(w.file_out) + 1; std::get<12>(a) = CORVSEC_LOCATION_FILE; std::get<13>(a) = w.file_out.data(); }});
        cases.push_back({"output_file_name_length_negative", Code::bad_argument,
                         [](CipherArguments &a, Workspace &w) { std::get<11>(a) = -1; std::get<12>(a) = CORVSEC_LOCATION_FILE; std::get<13>(a) = w.file_out.data(); }});
        cases.push_back({"whole_file_over_the_memory_cap", Code::bad_argument,
                         [](CipherArguments &a, Workspace &w) { std::get<6>(a) = 0; std::get<7>(a) = length_of(w.file_big); std::get<8>(a) = CORVSEC_LOCATION_FILE; std::get<9>(a) = w.file_big.c_str(); }});
        cases.push_back({"memory_output_shifted_over_input", Code::bad_argument,
                         [](CipherArguments &a, Workspace &w) { std::get<9>(a) = w.out_a.data(); std::get<13>(a) = w.out_a.data() + 4; }});
        add_calls(calls, operation(name, function,
            {[](Workspace &w) { return CipherArguments{&w.status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, w.key.data(),
                                                       24, 0, CORVSEC_LOCATION_MEMORY, w.data.data(),
                                                       &w.cell_a, 0, CORVSEC_LOCATION_MEMORY, w.out_a.data()}; }},
            std::move(cases)));
    }

    std::vector<Mutation<std::uint8_t *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         const std::uint8_t *, std::int32_t, std::int32_t, std::int32_t, const void *,
                         std::int32_t *, std::uint8_t *>> seal_cases;
    for (auto &[label, fault] : selector_and_input_faults<SealArguments>())
        seal_cases.push_back({label, fault.first, fault.second});
    add_calls(calls, operation("D_SCEL", &D_SCEL,
        {[](Workspace &w) { return SealArguments{&w.status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, 8, w.key.data(),
                                                 22, 0, CORVSEC_LOCATION_MEMORY, w.data.data(), &w.cell_a, w.out_c.data()}; }},
        std::move(seal_cases)));
}

std::vector<BadCall> all_bad_calls() {
    std::vector<BadCall> calls;
    add_device_calls(calls);
    add_hash_calls(calls, "D_HASH_INIT", &D_HASH_INIT, false);
    add_hash_calls(calls, "D_HASH", &D_HASH, true);
    add_hash_calls(calls, "D_HASH_END", &D_HASH_END, true);
    add_signature_calls(calls);
    add_transport_calls(calls);
    add_auth_calls(calls);
    add_escrow_calls(calls);
    add_cipher_calls(calls);
    return calls;
}

// A drives folder with the input files, and a store folder that does not
// exist, so that no call can reach a real device.
class ApiArguments : public ::testing::TestWithParam<BadCall> {
protected:
    struct Scratch {
        corvsec::support::TempFolder folder{"corvsec_api_arguments"};
        corvsec::support::ScopedEnvironment environment;
    };
    static void SetUpTestSuite() {
        scratch_ = std::make_unique<Scratch>();
        const fs::path drive = root() / "drives" / "c";
        fs::create_directories(drive);
        corvsec::support::write_text(drive / "IN.DAT", std::string(100, 'x'));
        corvsec::support::write_text(drive / "BIG.DAT", std::string(600, 'x'));
        corvsec::support::point_library_at(scratch_->environment, root() / "drives", root() / "no_store");
    }
    static void TearDownTestSuite() { scratch_.reset(); }
    static const fs::path &root() { return scratch_->folder.path(); }
    static inline std::unique_ptr<Scratch> scratch_;
};

TEST_P(ApiArguments, AnswersItsCodeAndWritesNothing) {
    ASSERT_FALSE(public_field().empty());
    Workspace w;
    GetParam().run(w);
    EXPECT_FALSE(fs::exists(root() / "drives" / "c" / "OUT.DAT")) << "a failing call created its output file";
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, ApiArguments, ::testing::ValuesIn(all_bad_calls()),
                         [](const ::testing::TestParamInfo<BadCall> &info) { return info.param.name; });

}  // namespace
