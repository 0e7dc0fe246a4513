// Reading access and administrator codes: from the terminal without echo
// (prompting, and asking twice for a new code), or one per line from
// standard input when it is not a terminal. Never from the command line.
#pragma once

#include <string>
#include <string_view>

#include "core/secret.h"

namespace corvsec::tool {

enum class CodeUse { existing, new_code };

// Reads one code into `code`; an error text (no part of the code) or empty.
std::string read_code(std::string_view prompt, CodeUse use, SecretBytes &code);

}  // namespace corvsec::tool
