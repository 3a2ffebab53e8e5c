// The compact table each benchmark prints: our figure, the reference beside it,
// their ratio, the target and whether it was met. Empty cells print as "-".
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Row {
    std::string figure;
    std::string ours;
    std::string reference{};
    std::string ratio{};
    std::string target{};
    std::optional<bool> met{}; // none: a figure without a target
};

void printTable(const std::string& title, const std::vector<Row>& rows);

std::string fixed(double value, int decimals);
std::string ratioText(double ratio);
