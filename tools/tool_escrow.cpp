// corvsec-tool escrow-open: the escrow authority's tool. It shows escrowed
// key material by design.
#include <iostream>

#include "code_input.h"
#include "core/failure.h"
#include "files/files.h"
#include "store/store_admin.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace corvsec::tool {
namespace {

constexpr std::size_t kMaxDepositFileSize = 64 * 1024;

constexpr std::string_view kEscrowOpenHelp =
    "Usage: corvsec-tool escrow-open -e FILE (--deposit HEX | --deposit-file FILE) [-c SOURCE]...\n\n"
    "Opens an escrow deposit with the escrow authority's private key file (written by\n"
    "init), reading the administrator code that protects it once the key file has\n"
    "been found to hold an encrypted private key. Prints the deposited\n"
    "record in hexadecimal and its printable tail (the label). The record is escrowed\n"
    "key material: this command is meant for the escrow authority.\n\n"
    "  -e, --escrow-key FILE    the escrow key file\n"
    "  --deposit HEX            the deposit in hexadecimal\n"
    "  --deposit-file FILE      a file holding the deposit, raw or in hexadecimal\n"
    "  -c, --code-source SRC    where the code comes from (see corvsec-tool --help)\n";

constexpr std::size_t kMaxEscrowKeyFileSize = 64 * 1024;
constexpr std::string_view kEncryptedKeyPem = "-----BEGIN ENCRYPTED PRIVATE KEY-----";

// Whether `path` holds an encrypted private key in PEM; reports why not.
bool escrow_key_file_usable(const std::string &path) {
    Bytes content;
    clear_failure();
    if (files::read_small_file(path, kMaxEscrowKeyFileSize, content) != Code::ok) {
        const char *why = recorded_failure().reason;
        report("cannot read the escrow key file '" + path + "'" + (why != nullptr ? std::string(": ") + why : ""));
        return false;
    }
    const std::string_view text = as_text(content);
    if (text.find(kEncryptedKeyPem) == std::string_view::npos) {
        report("'" + path + "' is not an escrow key file: it holds no encrypted private key");
        return false;
    }
    return true;
}

// A deposit file holds either the raw bytes or their hexadecimal text.
bool deposit_from_file(const std::string &path, Bytes &deposit) {
    Bytes content;
    if (files::read_small_file(path, kMaxDepositFileSize, content) != Code::ok || content.empty()) {
        report("cannot read the deposit file '" + path + "'");
        return false;
    }
    const std::string_view text = as_text(content);
    if (!parse_hex(text, deposit)) deposit = std::move(content);
    return true;
}

// The record's printable ASCII tail.
std::size_t label_start(ByteView record) {
    std::size_t start = record.size();
    while (start > 0 && record[start - 1] >= 0x20 && record[start - 1] < 0x7f) --start;
    return start;
}

}  // namespace

int run_escrow_open(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(
            arguments, "escrow-open", {"escrow-key", "deposit", "deposit-file", "code-source"}, kEscrowOpenHelp,
            options))
        return *done;
    auto key_file = options.value("escrow-key");
    if (!key_file) return usage_error("escrow-open", "--escrow-key FILE is required");
    auto hex = options.value("deposit");
    auto deposit_file = options.value("deposit-file");
    if (hex.has_value() == deposit_file.has_value())
        return usage_error("escrow-open", "give exactly one of --deposit HEX and --deposit-file FILE");
    Bytes deposit;
    if (hex && !parse_hex(*hex, deposit)) return usage_error("escrow-open", "--deposit is not hexadecimal");
    if (deposit_file && !deposit_from_file(*deposit_file, deposit)) return kExitFailed;

    CodeSources sources;
    if (!code_sources_from(options.values_of("code-source"), sources) || !escrow_key_file_usable(*key_file))
        return kExitFailed;
    SecretBytes admin_code;
    if (std::string error = sources.read("Administrator code", CodeUse::existing, admin_code); !error.empty()) {
        report(error);
        return kExitFailed;
    }
    SecretBytes record;
    if (Code code = store::open_deposit(*key_file, admin_code, deposit, record); code != Code::ok) {
        report_code("cannot open the deposit", code, code == Code::wrong_code ? "wrong administrator code" : "");
        return kExitFailed;
    }
    std::vector<char, WipingAllocator<char>> text;
    auto append = [&text](std::string_view s) { text.insert(text.end(), s.begin(), s.end()); };
    static constexpr char kDigits[] = "0123456789abcdef";
    append("record: ");
    for (std::uint8_t b : record) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    append("\nlabel: ");
    std::size_t start = label_start(record);
    text.insert(text.end(), record.begin() + static_cast<std::ptrdiff_t>(start), record.end());
    append("\n");
    print_secret_text(text);
    return kExitOk;
}

}  // namespace corvsec::tool
