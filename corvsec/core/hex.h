// Hexadecimal digits, as the tool's hex input and PKCS#11 URIs' percent
// escapes read them.
#pragma once

namespace corvsec {

// 0 to 15 for a hexadecimal digit of either case, -1 otherwise.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace corvsec
