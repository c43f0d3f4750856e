/*
 * Decodes UTF-8 one code point at a time, and treats any byte that starts no valid sequence as a
 * one-byte character with its own value. Text helpers are built on that decoder: cutting to a
 * count of characters, finding the first invalid byte, and trimming Unicode white space at both
 * ends. Doubles are separately written as plain decimals without exponents.
 */
#include "diag.hpp"

#include <charconv>
#include <cmath>

namespace base {

// The caller must keep i below s.size(), because the lead byte is read unchecked. Example: bytes
// C3 A9 give cp = (0x03 << 6) | 0x29 = 0xE9 with len 2. The overlong C0 80 decodes to 0, below min
// 0x80, so C0 comes back alone with len 1 and valid false.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len, bool& valid) {
    const auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    valid = b < 0x80;
    if (valid) return b;
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
        n = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return b;
    }
    // A sequence cut off by the end of the text yields only its lead byte.
    if (i + n > s.size()) return b;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return b;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return b;
    len = n;
    valid = true;
    return cp;
}

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
    bool valid = false;
    return decode_utf8_at(s, i, len, valid);
}

namespace {
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}
}  // namespace

std::string shortest_decimal(double value) {
    // Fixed notation without a precision is the shortest form that reads back exactly.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (res.ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buf, res.ptr);
}

// Example: 16 first reads "16" and becomes "16.0", while 0.05 already has a point and stays as it
// is.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = shortest_decimal(value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Each invalid byte counts as one character, so the cut never splits a valid sequence. Example:
// "héllo" with max_chars 2 stops at byte 3, after the two-byte é, and gives "hé[...]". A text that
// fits is returned whole.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < text.size() && chars < max_chars) {
        std::size_t len = 0;
        decode_utf8_at(text, i, len);
        i += len;
        ++chars;
    }
    if (i >= text.size()) return std::string(text);
    return std::string(text.substr(0, i)) + "[...]";
}

std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        bool valid = false;
        decode_utf8_at(text, i, len, valid);
        if (!valid) return i;
        i += len;
    }
    return std::nullopt;
}

bool valid_utf8(std::string_view text) {
    return !invalid_utf8_at(text);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += sep;
        out += parts[i];
    }
    return out;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_space(decode_utf8_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // At most three continuation bytes are skipped, the most a four-byte sequence has, and
        // never past begin.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        std::size_t len = 0;
        const char32_t cp = decode_utf8_at(text, start, len);
        // When the sequence from start does not end exactly at end, the last byte is a stray one.
        // It is judged by its own byte value, as the forward scan judges invalid bytes, and
        // removed alone.
        if (start + len != end) {
            start = end - 1;
            if (!is_space(static_cast<unsigned char>(text[start]))) break;
        } else if (!is_space(cp)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace base
