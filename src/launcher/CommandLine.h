#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nubidrop {

// UTF-16 to UTF-8; nullopt for a broken surrogate pair.
std::optional<std::string> ToUtf8(const char16_t* text);

// Splits a command line as a POSIX shell splits words, without any expansion: blanks separate,
// '...' is literal, "..." keeps blanks and takes \" \\ \$ \` as escapes, a backslash outside
// quotes escapes the next character. nullopt for an unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> SplitCommandLine(const std::string& line);

} // namespace nubidrop
