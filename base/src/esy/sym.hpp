#pragma once
// Major (quote) currencies and trading symbols: "BTC,USDT" is the coin BTC quoted in USDT.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "esy/coin.hpp"
#include "failure.hpp"

namespace base::esy {

enum class Maj : std::uint8_t {
    HT,
    BNB,
    BTC,
    ETH,
    USD,
    PAX,
    TRX,
    XRP,
    AUD,
    OKB,
    DAI,
    RUB,
    TRY,
    EUR,
    NGN,
    UAH,
    GBP,
    ZAR,
    BRL,
    VAI,
    JPY,
    CHF,
    CAD,
    DOT,
    UST,
    KRW,
    BUSD,
    TUSD,
    USDC,
    USDT,
    USDS,
    HUSD,
    USDK,
    BKRW,
    IDRT,
    BIDR,
    BVND,
    USDP,
    BRZ,
    TRYB,
    DOGE,
    USDD,
    FDUSD,
    Drv
};
inline constexpr std::size_t n_majs = 44;

std::string_view text(Maj maj);
// Case-sensitive: "Drv" is a major, "DRV" is not.
Result<Maj> maj_from_text(std::string_view text);

struct Sym {
    Coin coin;
    Maj maj = Maj::USDT;

    // A text without a comma is an error the reader survives; a malformed coin or major after
    // the comma split is a fatal stop.
    static Result<Sym> from_text(std::string_view text);
    std::string text() const;

    bool operator==(const Sym&) const = default;
    auto operator<=>(const Sym&) const = default;
};

// Reads a symbol text; the missing comma makes the surrounding record unreadable.
void from_json(const nlohmann::json& j, Sym& sym);
void from_json(const nlohmann::ordered_json& j, Sym& sym);

}  // namespace base::esy
