/*
 * Lays rows out as a left-aligned text table on standard output: every column is as wide as its
 * widest cell, header included, plus two spaces, and each line's trailing padding is cut.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>

namespace {

constexpr std::size_t columnCount = 6;
using Cells = std::array<std::string, columnCount>;

std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }

Cells cellsOf(const Row& row) {
    // No `met` value prints "-"; true prints PASS and false prints MISS.
    const std::string result = row.met ? (*row.met ? "PASS" : "MISS") : "-";
    return {row.figure, orDash(row.ours), orDash(row.reference), orDash(row.ratio), orDash(row.target), result};
}

void printLine(const Cells& cells, const std::array<std::size_t, columnCount>& widths) {
    std::string line;
    for (std::size_t k = 0; k < columnCount; ++k) {
        // widths[k] is the maximum over these same cells, so the subtraction never goes below
        // zero.
        line += cells[k] + std::string(widths[k] - cells[k].size() + 2, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    std::cout << line << "\n";
}

} // namespace

void printTable(const std::string& title, const std::vector<Row>& rows) {
    const Cells header{"figure", "ours", "reference", "ratio", "target", "result"};
    std::array<std::size_t, columnCount> widths{};
    std::vector<Cells> lines{header};
    for (const Row& row : rows) {
        lines.push_back(cellsOf(row));
    }
    for (const Cells& cells : lines) {
        for (std::size_t k = 0; k < columnCount; ++k) {
            widths[k] = std::max(widths[k], cells[k].size());
        }
    }
    std::cout << "\n== " << title << " ==\n";
    for (const Cells& cells : lines) {
        printLine(cells, widths);
    }
    std::cout << std::flush;
}

std::string fixed(double value, int decimals) {
    std::array<char, 32> text{};
    // "%.*f" rounds to `decimals` places, so fixed(1.236, 2) gives "1.24"; longer text is cut to
    // 31 characters.
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

std::string ratioText(double ratio) { return fixed(ratio, 2) + "x"; }
