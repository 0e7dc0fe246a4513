// corvsec-tool status and codes: what a store holds (never a secret), and
// the library's completion codes.
#include <iomanip>
#include <iostream>

#include "store/key_store.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace corvsec::tool {
namespace {

constexpr std::string_view kStatusHelp =
    "Usage: corvsec-tool status [--store DIR]\n\n"
    "Shows the store's profile, key pairs, accreditations, escrow key fingerprint,\n"
    "tries left and whether it is blocked. Shows no secret and asks for no code.\n";

constexpr std::string_view kCodesHelp =
    "Usage: corvsec-tool codes\n\nLists the library's completion codes: number, name, meaning.\n";

}  // namespace

int run_status(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "status", {"store"}, kStatusHelp, options))
        return *done;
    std::filesystem::path dir = store_dir_option(options);
    std::unique_ptr<store::KeyStore> store;
    store::StoreStatus status;
    Code code = store::KeyStore::open(dir, store);
    if (code == Code::ok) code = store->status(status);
    if (code != Code::ok) {
        report_code("cannot read the store in '" + dir.string() + "'", code);
        return kExitFailed;
    }
    const bool short_key = status.profile == store::Profile::short_key;
    std::cout << "store: " << dir.string() << '\n'
              << "profile: " << (short_key ? "short" : "long") << " (" << (short_key ? 512 : 1024)
              << "-bit key pairs)\n"
              << "key pairs:";
    for (int pair : status.key_pairs) std::cout << ' ' << pair;
    std::cout << "\naccreditations:";
    for (int number : status.accreditations) {
        Bytes accreditation;
        std::cout << ' ' << number;
        if (store->accreditation(number, accreditation) == Code::ok)
            std::cout << " (" << accreditation.size() << " bytes)";
    }
    Bytes info;
    if (store->escrow_info(info) == Code::ok && info.size() == store::kEscrowInfoSize)
        std::cout << "\nescrow key: SHA-1 " << hex_text(ByteView(info).subspan(4));
    std::cout << "\ntries left: " << status.tries_left << '\n'
              << "blocked: " << (status.blocked ? "yes" : "no") << '\n';
    return kExitOk;
}

int run_codes(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "codes", {}, kCodesHelp, options)) return *done;
    for (const CodeInfo &info : code_table())
        std::cout << std::setw(3) << static_cast<int>(info.code) << "  " << std::left << std::setw(30)
                  << info.name << std::right << ' ' << info.description << '\n';
    return kExitOk;
}

}  // namespace corvsec::tool
