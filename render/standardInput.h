// A picture given as "-": standard input read whole into a sealed memfd, which the
// kit then opens by its /proc name and hands to the decoder helper as any file.
#pragma once

#include <optional>
#include <string>

// How lines name it.
inline constexpr const char* standardInputName = "standard input";

// The path to open it by; nullopt, with why in `why`, when it cannot be read or
// holds more than the helper could ever map.
std::optional<std::string> standardInputAsFile(std::string& why);
