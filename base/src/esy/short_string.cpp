/*
 * Packs up to 16 bytes of text into one 128-bit integer and reads them back. The default zero
 * value reads as empty.
 */
#include "esy/short_string.hpp"

#include "diag.hpp"

namespace base::esy {

Result<ShortString> ShortString::from_text(std::string_view text) {
    // The limit counts bytes, not characters, so any 17-byte input fails.
    if (text.size() > max_bytes)
        return err(fmt::format("ShortString::new input too long {}", text));
    ShortString out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 1;
        const char32_t cp = decode_utf8_at(text, i, len);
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
