/*
 * Prepares a command line for the launcher: ToUtf8 turns UTF-16 text into UTF-8, and
 * SplitCommandLine breaks the UTF-8 text into shell-style words. Both return nullopt on malformed
 * input and never a partial result.
 */
#include "CommandLine.h"

namespace nubidrop {

std::optional<std::string> ToUtf8(const char16_t* text) {
    std::string out;
    for (const char16_t* p = text; *p; ++p) {
        char32_t c = *p;
        // A high surrogate must be followed by a low one. Example: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600, which becomes the bytes F0 9F 98 80. If the string ends after
        // the high surrogate, p[1] is the terminator, which is below 0xDC00 and so returns
        // nullopt.
        if (c >= 0xD800 && c <= 0xDBFF) {
            const char16_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::vector<std::string>> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // inWord is set by quotes too, so '' or "" yields an empty word rather than nothing.
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
                return std::nullopt;
            // Text between single quotes is taken verbatim, backslashes included.
            word.append(line, i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size())
                    return std::nullopt;
                if (line[i] == '"')
                    break;
                // A backslash before any other character stays in the word as is, for example
                // "a\b" gives a\b.
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' || line[i + 1] == '`'))
                    ++i;
                word += line[i];
            }
        } else if (c == '\\') {
            // A backslash at the very end has nothing to escape and makes the whole line invalid.
            if (++i >= line.size())
                return std::nullopt;
            word += line[i];
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

} // namespace nubidrop
