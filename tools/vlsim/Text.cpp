/*
 * Compares, trims and escapes text byte by byte under fixed ASCII rules, so the results do not
 * depend on the locale. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 whole.
 * Finding and replacing control characters share one test, so the two agree on which bytes count.
 */
#include "Text.h"

namespace vlx::sim {

namespace {

bool IsSpace(unsigned char c) {
    // The range from tab to carriage return is 09 to 0D.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char Lower(unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
    // Equal lengths also keep b[i] within its text.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Trim(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsSpace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, because where char is signed a UTF-8 byte would be negative, pass as below 0x20
    // and become '?'.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

namespace {

bool IsControlCharacter(unsigned char c) {
    return c != 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

}  // namespace

size_t FindControlCharacter(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (IsControlCharacter(static_cast<unsigned char>(text[i]))) return i;
    return std::string_view::npos;
}

std::string WithoutControlCharacters(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (IsControlCharacter(static_cast<unsigned char>(c))) c = '?';
    return out;
}

}  // namespace vlx::sim
