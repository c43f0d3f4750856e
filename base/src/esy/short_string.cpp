#include "esy/short_string.hpp"

namespace base::esy {

namespace {
// The code point starting at `i` and its length; a byte that starts no valid sequence counts
// as itself.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            n = 1;
            cp = b;
            break;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    len = n;
    return cp;
}
}  // namespace

Result<ShortString> ShortString::from_text(std::string_view text) {
    if (text.size() > max_bytes)
        return err(fmt::format("ShortString::new input too long {}", text));
    ShortString out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 1;
        const char32_t cp = decode_at(text, i, len);
        out.raw_ += static_cast<U128>(cp) << (8 * i);
        i += len;
    }
    return out;
}

std::string ShortString::text() const {
    std::string out;
    for (std::size_t i = 0; i < max_bytes; ++i) {
        const auto byte = static_cast<unsigned char>(raw_ >> (8 * i));
        if (byte == 0) break;
        out += static_cast<char>(byte);
    }
    return out;
}

}  // namespace base::esy
