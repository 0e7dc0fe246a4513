#include "scenario.h"

#include <charconv>
#include <climits>

namespace scripted {

namespace {

constexpr const char *op_names[op_count] = {
    "OP_DEV", "D_INTRO", "V_CODE", "D_RET", "CL_DEV",
    "D_HASH_INIT", "D_HASH", "D_HASH_END",
    "L_ACCR", "D_ACCR", "D_SIGN", "D_CPDECIPH",
    "D_K2_2", "D_K1", "D_K1M", "A_K2", "A_K1", "A_K1M",
    "D_ALEA", "D_AUTH", "DV_AUTH", "V_SIGN",
    "L_CLESEQ", "D_DEPOT", "D_EXDEPOT",
    "D_CHIF", "D_DECHIF", "D_SCEL",
};

std::optional<Op> op_from_name(std::string_view name)
{
    for (int i = 0; i < op_count; ++i)
        if (name == op_names[i])
            return static_cast<Op>(i);
    return std::nullopt;
}

// Operations whose outputs the console compares.
bool can_mismatch(Op op)
{
    switch (op) {
    case Op::D_CPDECIPH: case Op::A_K2: case Op::A_K1: case Op::A_K1M:
    case Op::D_CHIF: case Op::D_DECHIF: case Op::D_SCEL:
        return true;
    default:
        return false;
    }
}

// Operations that store a length in a cell.
bool has_length_cell(Op op)
{
    switch (op) {
    case Op::OP_DEV: case Op::D_INTRO: case Op::V_CODE: case Op::D_RET: case Op::CL_DEV:
    case Op::D_HASH_INIT: case Op::D_HASH: case Op::D_HASH_END:
    case Op::D_ACCR: case Op::D_ALEA: case Op::DV_AUTH: case Op::D_EXDEPOT:
        return false;
    default:
        return true;
    }
}

bool parse_int(std::string_view text, int64_t low, int64_t high, int64_t &value)
{
    if (text.empty())
        return false;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && value >= low && value <= high;
}

std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// Reads one operation line into `rule`; returns the reason it is bad, or "".
std::string parse_rule(const std::vector<std::string_view> &words, const Scenario &scenario,
                       Rule &rule)
{
    std::string_view head = words[0];
    rule.call = 0;
    if (const size_t hash = head.find('#'); hash != std::string_view::npos) {
        int64_t call = 0;
        if (!parse_int(head.substr(hash + 1), 1, 1000000, call))
            return "bad call number in '" + std::string(head) + "'";
        rule.call = static_cast<int>(call);
        head = head.substr(0, hash);
    }
    const std::optional<Op> op = op_from_name(head);
    if (!op)
        return "unknown directive or operation '" + std::string(head) + "'";
    rule.op = *op;
    for (const Rule &other : scenario.rules)
        if (other.op == rule.op && other.call == rule.call)
            return "second rule for '" + std::string(words[0]) + "'";
    if (words.size() < 2)
        return "no option for '" + std::string(words[0]) + "'";

    Behaviour &b = rule.behaviour;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const size_t eq = word.find('=');
        const std::string_view key = word.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : word.substr(eq + 1);
        int64_t number = 0;
        if (key == "mismatch" && eq == std::string_view::npos && !b.mismatch) {
            if (!can_mismatch(rule.op))
                return "'mismatch' means nothing for " + std::string(head);
            b.mismatch = true;
        } else if (key == "untouched" && eq == std::string_view::npos && !b.untouched) {
            b.untouched = true;
        } else if (key == "code" && !b.code && parse_int(value, 0, 255, number)) {
            b.code = static_cast<uint8_t>(number);
        } else if (key == "length" && !b.length && parse_int(value, INT32_MIN, INT32_MAX, number)) {
            if (!has_length_cell(rule.op))
                return std::string(head) + " has no length cell";
            b.length = static_cast<int32_t>(number);
        } else if (key == "at" && !b.at && parse_int(value, 0, 191, number)) {
            if (rule.op != Op::D_CPDECIPH)
                return "'at' is for D_CPDECIPH only";
            b.at = static_cast<int32_t>(number);
        } else {
            return "bad or repeated option '" + std::string(word) + "'";
        }
    }
    return "";
}

// Reads a directive line; returns the reason it is bad, or "".
std::string parse_line(const std::vector<std::string_view> &words, Scenario &scenario)
{
    const std::string_view head = words[0];
    if (head == "profile" || head == "digest" || head == "files" || head == "log") {
        if (words.size() != 2)
            return "'" + std::string(head) + "' takes one word";
        const std::string_view value = words[1];
        if (head == "profile") {
            if (value != "short" && value != "long")
                return "profile is short or long";
            scenario.long_profile = value == "long";
        } else if (head == "digest") {
            if (value != "real" && value != "zeros")
                return "digest is real or zeros";
            scenario.real_digests = value == "real";
        } else if (head == "files") {
            scenario.files_dir = std::string(value);
        } else {
            scenario.log_path = std::string(value);
        }
        return "";
    }
    Rule rule{};
    std::string reason = parse_rule(words, scenario, rule);
    if (reason.empty())
        scenario.rules.push_back(rule);
    return reason;
}

}  // namespace

const char *op_name(Op op) { return op_names[static_cast<int>(op)]; }

Behaviour Scenario::behaviour_for(Op op, int call) const
{
    Behaviour result;
    for (const int wanted : {0, call}) {
        for (const Rule &rule : rules) {
            if (rule.op != op || rule.call != wanted)
                continue;
            const Behaviour &b = rule.behaviour;
            if (b.code) result.code = b.code;
            if (b.length) result.length = b.length;
            if (b.at) result.at = b.at;
            result.mismatch = result.mismatch || b.mismatch;
            result.untouched = result.untouched || b.untouched;
        }
    }
    return result;
}

bool parse_scenario(std::string_view text, Scenario &out, std::string &error)
{
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::vector<std::string_view> words = split_words(line);
        if (words.empty() || words[0].front() == '#')
            continue;
        if (std::string reason = parse_line(words, out); !reason.empty()) {
            error = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
    }
    return true;
}

}  // namespace scripted
