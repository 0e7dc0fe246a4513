#include "state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "corvsec.h"

namespace scripted {

namespace {

struct Run {
    bool loaded = false;
    Scenario scenario;
    FILE *log = nullptr;
    int calls[op_count] = {};
    Produced produced;
};

Run &run()
{
    static Run instance;
    return instance;
}

void load()
{
    Run &r = run();
    if (r.log != nullptr)
        fclose(r.log);
    r = Run{};
    r.loaded = true;
    const char *path = getenv("CORVSCRIPT_SCENARIO");
    if (path == nullptr)
        return;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fatal(std::string("cannot read the scenario ") + path, exit_bad_scenario);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    const bool good = parse_scenario(text, r.scenario, error);
    if (!r.scenario.log_path.empty()) {
        r.log = fopen(r.scenario.log_path.c_str(), "wb");  // "\n" line ends on every platform
        if (r.log == nullptr) {
            const std::string log_path = r.scenario.log_path;
            r.scenario.log_path.clear();
            fatal("cannot write the log " + log_path, exit_bad_scenario);
        }
    }
    if (!good)
        fatal(std::string("bad scenario ") + path + ", " + error, exit_bad_scenario);
}

Run &loaded_run()
{
    if (!run().loaded)
        load();
    return run();
}

// The library reads its scenario when it is loaded, so that a bad scenario
// shows even when the console never calls it.
__attribute__((constructor)) void load_at_start() { guarded([] { loaded_run(); }); }

std::string file_path(const void *address, int32_t name_length)
{
    if (address == nullptr || name_length <= 0 || name_length > 260)
        return "";
    std::string text(static_cast<const char *>(address), static_cast<size_t>(name_length));
    const size_t cut = text.find_last_of("\\/");
    std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        return "";
    const std::string &dir = loaded_run().scenario.files_dir;
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

const Scenario &scenario() { return loaded_run().scenario; }
Produced &produced() { return loaded_run().produced; }

Call begin_call(Op op)
{
    Run &r = loaded_run();
    const int number = ++r.calls[static_cast<int>(op)];
    return Call{op, number, r.scenario.behaviour_for(op, number)};
}

void end_call(const Call &call, uint8_t *status, uint8_t natural_code)
{
    if (status != nullptr)
        *status = call.behaviour.code.value_or(natural_code);
}

void store_length(const Call &call, int32_t *cell, int32_t natural_length)
{
    if (cell != nullptr)
        *cell = call.behaviour.length.value_or(natural_length);
}

LogLine::LogLine(const Call &call)
    : line_(std::string(op_name(call.op)) + "#" + std::to_string(call.number))
{
}

LogLine &LogLine::number(const char *key, int64_t value)
{
    line_ += std::string(" ") + key + "=" + std::to_string(value);
    return *this;
}

LogLine &LogLine::word(const char *key, std::string_view value)
{
    line_ += std::string(" ") + key + "=";
    line_ += value;
    return *this;
}

LogLine &LogLine::text(const char *key, const void *address, int32_t length)
{
    line_ += std::string(" ") + key + "=\"";
    const auto *bytes = static_cast<const unsigned char *>(address);
    for (int32_t i = 0; bytes != nullptr && i < length && i < 1024; ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '"') {
            line_ += static_cast<char>(c);
        } else {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            line_ += escaped;
        }
    }
    line_ += "\"";
    return *this;
}

void LogLine::emit()
{
    FILE *log = loaded_run().log;
    if (log == nullptr)
        return;
    fprintf(log, "%s\n", line_.c_str());
    fflush(log);
}

std::string_view same_as(const toy::bytes &bytes, const void *address, int32_t length,
                         std::string_view name)
{
    if (address == nullptr || length <= 0 || static_cast<size_t>(length) > bytes.size())
        return "other";
    return memcmp(address, bytes.data(), static_cast<size_t>(length)) == 0 ? name : "other";
}

std::string_view data_origin(const void *address, int32_t length)
{
    if (same_as(produced().alea, address, length, "D_ALEA") == "D_ALEA")
        return "D_ALEA";
    if (address == nullptr || length <= 0 || length > 192)
        return "other";
    const auto *bytes = static_cast<const uint8_t *>(address);
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0xEA; }) ? "ea" : "other";
}

std::string key_origin(const void *address, int32_t length)
{
    for (const int32_t number : {0, 1, 2, 9})
        if (same_as(accreditation_field(number), address, length, "acc") == "acc")
            return "acc" + std::to_string(number);
    return "other";
}

std::string_view material_origin(const void *address, int32_t length)
{
    const Produced &p = produced();
    const struct { const toy::bytes &bytes; std::string_view name; } known[] = {
        {p.k2, "D_K2_2"}, {p.k1, "D_K1"}, {p.k1m, "D_K1M"}};
    for (const auto &k : known)
        if (static_cast<size_t>(length) == k.bytes.size() &&
            same_as(k.bytes, address, length, k.name) == k.name)
            return k.name;
    return "other";
}

toy::bytes accreditation_field(int32_t number)
{
    return toy::stream(toy::field_seed + static_cast<uint64_t>(number), toy::field_size);
}

std::optional<toy::bytes> read_input(int32_t length, int32_t name_length, int32_t location,
                                     const void *address, uint8_t &code)
{
    if (length < 0 || length > 65536 || address == nullptr) {
        code = code_bad_argument;
        return std::nullopt;
    }
    if (location == CORVSEC_LOCATION_MEMORY) {
        const auto *bytes = static_cast<const uint8_t *>(address);
        return toy::bytes(bytes, bytes + length);
    }
    if (location != CORVSEC_LOCATION_FILE) {
        code = code_bad_argument;
        return std::nullopt;
    }
    const std::string path = file_path(address, name_length);
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) {
        code = code_file_error;
        return std::nullopt;
    }
    toy::bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (length == 0)
        return content;
    if (content.size() < static_cast<size_t>(length)) {
        code = code_file_error;
        return std::nullopt;
    }
    content.resize(static_cast<size_t>(length));
    return content;
}

bool write_output(const toy::bytes &bytes, int32_t name_length, int32_t location, void *address,
                  uint8_t &code)
{
    if (address == nullptr) {
        code = code_bad_argument;
        return false;
    }
    if (location == CORVSEC_LOCATION_MEMORY) {
        if (!bytes.empty())
            memcpy(address, bytes.data(), bytes.size());
        return true;
    }
    if (location != CORVSEC_LOCATION_FILE) {
        code = code_bad_argument;
        return false;
    }
    const std::string path = file_path(address, name_length);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (path.empty() || !out) {
        code = code_file_error;
        return false;
    }
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        code = code_file_error;
        return false;
    }
    return true;
}

void fatal(std::string_view complaint, int exit_status)
{
    FILE *log = run().log;
    if (log == nullptr && !run().scenario.log_path.empty())
        log = fopen(run().scenario.log_path.c_str(), "ab");
    if (log == nullptr)
        log = stderr;
    fprintf(log, "SCRIPTED LIBRARY ERROR: %.*s\n", static_cast<int>(complaint.size()), complaint.data());
    fflush(log);
    std::_Exit(exit_status);
}

}  // namespace scripted

void corvscript_reload(void)
{
    scripted::guarded([] {
        scripted::run().loaded = false;
        scripted::loaded_run();
    });
}
