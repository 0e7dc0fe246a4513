// Side-by-side timing of a library call and the raw OpenSSL code doing the
// same per-call work, in one process and interleaved: every round times a
// batch of each, alternating which goes first, and the ratio of a round is
// raw time / library time (1.0: as fast as raw OpenSSL; 0.5: half as fast).
// The median over the rounds is reported, which a busy neighbour on a shared
// machine disturbs far less than a mean.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvsec::bench {

// Runs the operation `n` times.
using Batch = std::function<void(std::size_t n)>;

// A batch of `operation`, called in a loop the compiler can see through.
template <class Operation>
Batch batch_of(Operation operation) {
    return [operation](std::size_t n) mutable {
        for (std::size_t i = 0; i < n; ++i) operation();
    };
}

struct Measured {
    double library_ns = 0;  // per call
    double raw_ns = 0;      // per call
    double ratio = 0;       // raw / library
};

struct Timing {
    double batch_seconds = 0.02;  // each timed batch lasts about this long
    int rounds = 15;
};

inline double seconds_for(const Batch &batch, std::size_t n) {
    const auto start = std::chrono::steady_clock::now();
    batch(n);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline Measured compare(const Batch &library, const Batch &raw, const Timing &timing) {
    // Warm both up, then size the batch so that the faster of the two lasts
    // about batch_seconds.
    library(1);
    raw(1);
    std::size_t n = 1;
    for (;;) {
        const double fastest = std::min(seconds_for(library, n), seconds_for(raw, n));
        if (fastest >= timing.batch_seconds || n >= (std::size_t{1} << 30)) break;
        n = fastest <= 0 ? n * 16 : std::max(n + 1, static_cast<std::size_t>(n * timing.batch_seconds / fastest * 1.1));
    }
    std::vector<double> ratios, library_ns, raw_ns;
    for (int round = 0; round < timing.rounds; ++round) {
        double l = 0, r = 0;
        if (round % 2 == 0) {
            l = seconds_for(library, n);
            r = seconds_for(raw, n);
        } else {
            r = seconds_for(raw, n);
            l = seconds_for(library, n);
        }
        ratios.push_back(r / l);
        library_ns.push_back(l * 1e9 / static_cast<double>(n));
        raw_ns.push_back(r * 1e9 / static_cast<double>(n));
    }
    return {median(library_ns), median(raw_ns), median(ratios)};
}

// One line of the table: a measured value, its goal and whether it is met.
struct Row {
    std::string group;
    std::string name;
    std::string library_figure;  // e.g. "812 ns"
    std::string raw_figure;
    double value = 0;            // the figure the goal is about
    double goal = 0;
    bool at_most = false;        // the goal is an upper bound (memory growth)
    std::string unit;            // "x" for ratios
    bool has_goal = true;        // false: shown for comparison only
    std::string note;            // printed after the verdict

    bool met() const { return !has_goal || (at_most ? value <= goal : value >= goal); }
};

inline std::string duration_text(double ns) {
    char text[32];
    if (ns < 1e3) std::snprintf(text, sizeof text, "%.0f ns", ns);
    else if (ns < 1e6) std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    else if (ns < 1e9) std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    else std::snprintf(text, sizeof text, "%.2f s", ns / 1e9);
    return text;
}

inline Row ratio_row(std::string group, std::string name, const Measured &m, double goal) {
    return Row{std::move(group), std::move(name), duration_text(m.library_ns), duration_text(m.raw_ns),
               m.ratio, goal, false, "x", true, {}};
}

// Prints the table, and a tab-separated copy on `tsv` when it is open.
inline int print_table(const std::vector<Row> &rows, std::FILE *tsv) {
    std::printf("%-10s %-34s %12s %12s %9s %8s  %s\n", "group", "measure", "library", "raw OpenSSL",
                "value", "goal", "");
    int missed = 0, goals = 0;
    for (const Row &row : rows) {
        char value[32], goal[32] = "-";
        std::snprintf(value, sizeof value, row.unit == "x" ? "%.3f%s" : "%.0f %s", row.value, row.unit.c_str());
        if (row.has_goal)
            std::snprintf(goal, sizeof goal, row.unit == "x" ? "%s%.2f%s" : "%s%.0f %s", row.at_most ? "<=" : ">=",
                          row.goal, row.unit.c_str());
        const char *verdict = !row.has_goal ? "" : row.met() ? "met" : "MISSED";
        goals += row.has_goal;
        if (!row.met()) ++missed;
        std::printf("%-10s %-34s %12s %12s %9s %8s  %-6s %s\n", row.group.c_str(), row.name.c_str(),
                    row.library_figure.c_str(), row.raw_figure.c_str(), value, goal, verdict, row.note.c_str());
        if (tsv != nullptr)
            std::fprintf(tsv, "%s\t%s\t%s\t%s\t%.4f\t%s\t%s\t%s\n", row.group.c_str(), row.name.c_str(),
                         row.library_figure.c_str(), row.raw_figure.c_str(), row.value, goal,
                         !row.has_goal ? "-" : row.met() ? "met" : "missed", row.note.c_str());
    }
    std::printf("%d of %d goals met\n", goals - missed, goals);
    return missed;
}

}  // namespace corvsec::bench
