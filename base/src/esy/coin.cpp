/*
 * Converts market kinds and coins to and from text. Coin::from_text splits at the first dash,
 * reads the name as a ShortString and matches the suffix against each kind's text. Coin::text
 * reverses this.
 */
#include "esy/coin.hpp"

namespace base::esy {

std::string_view text(CoinKind kind) {
    switch (kind) {
        case CoinKind::Spot:
            return "Spot";
        case CoinKind::USDi:
            return "USDi";
        case CoinKind::USDTp:
            return "USDTp";
    }
    return "?";
}

Result<Coin> Coin::from_text(std::string_view t) {
    const std::size_t dash = t.find('-');
    auto name = ShortString::from_text(t.substr(0, dash));
    if (!name) return std::unexpected(name.error());
    // With no dash the coin is spot. "BTC" and "BTC-Spot" both read as {BTC, Spot}, and both print
    // back as "BTC".
    if (dash == std::string_view::npos) return Coin{*name, CoinKind::Spot};
    const std::string_view suffix = t.substr(dash + 1);
    for (const CoinKind kind : {CoinKind::Spot, CoinKind::USDi, CoinKind::USDTp}) {
        if (suffix == esy::text(kind)) return Coin{*name, kind};
    }
    return err(fmt::format("esy: Coin::from_s({}) unknown kind {:?}", t, suffix));
}

std::string Coin::text() const {
    if (kind == CoinKind::Spot) return name.text();
    return fmt::format("{}-{}", name.text(), esy::text(kind));
}

}  // namespace base::esy
