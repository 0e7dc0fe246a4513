// Reading access and administrator codes: from the terminal without echo
// (prompting, and asking twice for a new code), one per line from standard
// input when it is not a terminal, or from the sources named by
// --code-source. Never from the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/secret.h"

namespace corvsec::tool {

enum class CodeUse { existing, new_code };

// Where a command's codes come from, in the order it asks for them. Each
// --code-source gives one code, OpenSSL-style:
//   stdin       the next line of standard input
//   fd:N        the next line read from descriptor N
//   file:PATH   the next line of the file (opened once)
//   env:VAR     the value of the environment variable VAR
// A line source that is the last one given goes on giving its next lines to
// the codes asked after it. Without any source, codes come from the terminal
// or standard input.
class CodeSources {
public:
    CodeSources() = default;
    ~CodeSources();
    CodeSources(const CodeSources &) = delete;
    CodeSources &operator=(const CodeSources &) = delete;

    // An error text (naming the source, never a code), or empty.
    std::string add(const std::string &text);

    // Reads the next code into `code`; an error text (no part of the code)
    // or empty. `prompt` names the code on a terminal and in messages.
    std::string read(std::string_view prompt, CodeUse use, SecretBytes &code);

private:
    struct Source {
        enum class Kind { line, environment } kind = Kind::line;
        int fd = -1;
        Descriptor opened;  // a file opened here, closed with the object
        std::string name;    // the variable, or how the source was given
    };
    std::vector<Source> sources_;
    std::size_t next_ = 0;
};

// Why `text` is no code source, in the form of its kind (a usage error,
// naming the source), or empty; whether the source opens is told by add().
std::string code_source_syntax_error(const std::string &text);

// The sources given by a command's --code-source options; false with the
// fault reported when one of them is refused.
bool code_sources_from(const std::vector<std::string> &texts, CodeSources &out);

}  // namespace corvsec::tool
