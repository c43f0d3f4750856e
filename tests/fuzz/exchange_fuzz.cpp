// The exchange vocabulary on any text. A short string takes at most 16 bytes and holds ASCII
// bytes in order; a coin is a short name and an optional exact kind; a major is one of its
// texts; a symbol is a coin, a comma and a major, where a text without a comma is an error and a
// malformed half is a fatal stop that names that half. Written forms read back the same.

#include <cstdint>

#include "esy/sym.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace base::esy;

// Text that a short string holds byte for byte.
bool plain_ascii(std::string_view s) {
    for (const char c : s)
        if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool coin_ok(std::string_view t) {
    const std::size_t dash = t.find('-');
    if (t.substr(0, dash).size() > ShortString::max_bytes) return false;
    if (dash == std::string_view::npos) return true;
    const std::string_view kind = t.substr(dash + 1);
    return kind == "Spot" || kind == "USDi" || kind == "USDTp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto ss = ShortString::from_text(text);
    FUZZ_CHECK(ss.has_value() == (text.size() <= ShortString::max_bytes), fuzz::shown(text));
    if (ss && plain_ascii(text)) {
        U128 raw = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            raw |= static_cast<U128>(static_cast<unsigned char>(text[i])) << (8 * i);
        FUZZ_CHECK(ss->raw() == raw && ss->text() == text, fuzz::shown(text));
    }

    const auto coin = Coin::from_text(text);
    FUZZ_CHECK(coin.has_value() == coin_ok(text), fuzz::shown(text));
    if (coin && plain_ascii(text)) {
        const auto again = Coin::from_text(coin->text());
        FUZZ_CHECK(again && *again == *coin, fuzz::shown(text) + " -> " + coin->text());
    }

    const auto maj = maj_from_text(text);
    if (maj) FUZZ_CHECK(base::esy::text(*maj) == text, fuzz::shown(text));

    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        const auto sym = Sym::from_text(text);
        FUZZ_CHECK(!sym && sym.error().msg == "SymVisitor no comma! " + std::string(text),
                   fuzz::shown(text));
        return 0;
    }
    const bool coin_half = Coin::from_text(text.substr(0, comma)).has_value();
    const bool maj_half = maj_from_text(text.substr(comma + 1)).has_value();
    if (coin_half && maj_half) {
        const auto sym = Sym::from_text(text);
        FUZZ_CHECK(sym.has_value(), fuzz::shown(text));
        if (plain_ascii(text)) {
            const auto again = Sym::from_text(sym->text());
            FUZZ_CHECK(again && *again == *sym, fuzz::shown(text) + " -> " + sym->text());
        }
        return 0;
    }
    const fuzz::Outcome out = fuzz::run_isolated([&] {
        (void)Sym::from_text(text);
        return 0;
    });
    FUZZ_CHECK(out.stopped, fuzz::shown(text));
    const char* half = coin_half ? "value[i + 1..].parse()" : "value[..i].parse()";
    FUZZ_CHECK(out.err.find(half) != std::string::npos, out.err);
    return 0;
}
