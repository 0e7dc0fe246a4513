/*
 * Turns a "pkcs11:" URI into the same DeviceEntry that a section of the devices file yields.
 * parse_pkcs11_uri cuts the text into path and query and runs both through read_attributes, with a
 * lambda for each half that maps a name to a field of Pkcs11Uri or refuses it.
 * device_entry_from_uri then checks that the fields together name one module and one token. A
 * refusal travels up as false with a sentence in `problem`, and becomes devices_file_invalid at
 * the top.
 */
#include "token/pkcs11_uri.h"

#include <array>
#include <utility>

#include "core/hex.h"

namespace corvsec::token {
namespace {

// Percent-decodes `text`; false for a '%' without two hexadecimal digits,
// a byte that needs encoding (blanks, controls, non-ASCII) or a NUL.
bool decode(std::string_view text, std::string &out) {
    // After a refusal `out` holds whatever was decoded up to that point.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4"
            // stops here because 2 >= 2.
            if (i + 2 >= text.size()) return false;
            const int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
            // "%2D" gives 2 * 16 + 13 = 45, a '-'. Bytes that are refused in plain form, such as a
            // blank written "%20", are accepted this way.
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else if (c <= 0x20 || c >= 0x7F) {
            return false;
        } else {
            out += static_cast<char>(c);
        }
    }
    return true;
}

// Ties an attribute name to the member that receives its value. A pointer to member lets the table
// be constant while the object it is applied to changes with each call.
struct Attribute {
    std::string_view name;
    std::string Pkcs11Uri::*field;  // null: known, but names nothing a device uses
};

// Known names that are still refused; they are listed so that the message can say why they do not
// fit instead of calling them unknown.
constexpr std::array<std::string_view, 9> kOtherPathAttributes = {
    "library-manufacturer", "library-description", "library-version", "object", "type", "id",
    "slot-description", "slot-manufacturer", "slot-id"};

// Splits `part` at `separator` and stores each "name=value" through `find`.
template <typename Find>
bool read_attributes(std::string_view part, char separator, Find find, std::string &problem) {
    // An empty part succeeds without storing anything, so one trailing separator is accepted
    // ("token=a;"). A doubled one leaves an empty item, which is refused below.
    while (!part.empty()) {
        const std::size_t end = part.find(separator);
        const std::string_view item = part.substr(0, end);
        part = end == std::string_view::npos ? std::string_view{} : part.substr(end + 1);
        // The first '=' divides name from value, so "token=a=b" gives the value "a=b".
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            problem = "'" + std::string(item) + "' is no attribute=value";
            return false;
        }
        const std::string_view name = item.substr(0, equals);
        std::string *slot = nullptr;
        // `find` either refuses the name and sets `problem`, or accepts it and points `slot` at
        // the field to fill. A slot left null means the value is checked but not kept.
        if (!find(name, slot, problem)) return false;
        std::string value;
        // Decoding comes after the splitting, so an encoded separator such as "%3B" stays part of
        // the value.
        if (!decode(item.substr(equals + 1), value)) {
            problem = "the value of '" + std::string(name) + "' is not percent-encoded as it must be";
            return false;
        }
        if (value.empty()) {
            problem = "'" + std::string(name) + "' has no value";
            return false;
        }
        if (!slot) continue;  // a vendor attribute
        // A filled field can only mean a repeated name, because empty values were refused above
        // and the fields start out empty.
        if (!slot->empty()) {
            problem = "'" + std::string(name) + "' is given twice";
            return false;
        }
        *slot = std::move(value);
    }
    return true;
}

}  // namespace

bool is_pkcs11_uri(std::string_view text) { return text.starts_with(kPkcs11UriScheme); }

bool parse_pkcs11_uri(std::string_view text, Pkcs11Uri &out, std::string &problem) {
    // The test for repeated names relies on this reset; a value left from an earlier call would be
    // taken for a duplicate.
    out = {};
    if (!is_pkcs11_uri(text)) {
        problem = "a PKCS#11 URI begins with 'pkcs11:'";
        return false;
    }
    text.remove_prefix(kPkcs11UriScheme.size());
    // In "pkcs11:token=hsm-1?module-name=vendor-hsm" the path is "token=hsm-1" and the query
    // "module-name=vendor-hsm". Without a '?' everything is path.
    const std::size_t question = text.find('?');
    const std::string_view path = text.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : text.substr(question + 1);

    const auto path_attribute = [&out](std::string_view name, std::string *&slot, std::string &why) {
        static constexpr Attribute kPath[] = {{"token", &Pkcs11Uri::token},
                                              {"serial", &Pkcs11Uri::serial},
                                              {"manufacturer", &Pkcs11Uri::manufacturer},
                                              {"model", &Pkcs11Uri::model}};
        for (const Attribute &attribute : kPath)
            if (attribute.name == name) {
                slot = &(out.*attribute.field);
                return true;
            }
        for (std::string_view other : kOtherPathAttributes)
            if (other == name) {
                why = "'" + std::string(name) + "' names a slot, an object or a module's version, not a token";
                return false;
            }
        // Vendor attributes are accepted with `slot` still null, so they are dropped and may
        // repeat.
        if (name.starts_with("x-")) return true;
        why = "'" + std::string(name) + "' is no attribute of a PKCS#11 URI's path";
        return false;
    };
    const auto query_attribute = [&out](std::string_view name, std::string *&slot, std::string &why) {
        if (name == "module-name") slot = &out.module_name;
        else if (name == "module-path") slot = &out.module_path;
        else if (name == "pin-value" || name == "pin-source") {
            why = "a PIN is never taken from a URI ('" + std::string(name) + "'): it is asked for";
            return false;
        } else if (!name.starts_with("x-")) {
            why = "'" + std::string(name) + "' is no attribute of a PKCS#11 URI's query";
            return false;
        }
        return true;
    };
    // The query is read only when the path was accepted, so `problem` describes the first fault.
    return read_attributes(path, ';', path_attribute, problem) &&
           read_attributes(query, '&', query_attribute, problem);
}

Code device_entry_from_uri(std::string_view text, DeviceEntry &out, std::string &problem) {
    Pkcs11Uri uri;
    // The URI itself is not repeated: a refused one may carry a PIN.
    const auto invalid = [&](std::string why) {
        problem = "PKCS#11 URI: " + std::move(why);
        return Code::devices_file_invalid;
    };
    std::string why;
    if (!parse_pkcs11_uri(text, uri, why)) return invalid(why);
    // Equal emptiness means that both or neither were given, and either case is refused.
    if (uri.module_name.empty() == uri.module_path.empty())
        return invalid("give the module by one of module-name and module-path");
    if (!uri.module_path.empty() && uri.module_path.front() != '/')
        return invalid("module-path must be an absolute path");
    // resolve_module_path takes a leading '/' for a path, so a name like that would load a file
    // instead of being looked up.
    if (uri.module_name.find('/') != std::string::npos)
        return invalid("module-name is a p11-kit module's name, not a path");
    if (uri.token.empty() == uri.serial.empty())
        return invalid("name the token by one of token and serial");
    // find_token compares only the label or the serial, so accepting these would silently ignore a
    // condition in the URI.
    if (!uri.manufacturer.empty() || !uri.model.empty())
        return invalid("a device is matched by its token's label or serial alone: leave out manufacturer and model");
    out = DeviceEntry{};
    // The whole URI serves as the name, so the devices file's limit of 32 characters does not hold
    // for such an entry.
    out.name = std::string(text);
    out.module = uri.module_name.empty() ? uri.module_path : uri.module_name;
    out.label = uri.token;
    out.serial = uri.serial;
    return Code::ok;
}

}  // namespace corvsec::token
