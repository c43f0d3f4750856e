#pragma once
// A coin name with its market kind: "BTC", "BTC-Spot", "ETH-USDTp".

#include <cstdint>
#include <string>
#include <string_view>

#include "esy/short_string.hpp"
#include "failure.hpp"

namespace base::esy {

enum class CoinKind : std::uint8_t { Spot, USDi, USDTp };

std::string_view text(CoinKind kind);

struct Coin {
    ShortString name;
    CoinKind kind = CoinKind::Spot;

    // A name alone is a spot coin; after the first "-" only a kind's exact text may follow.
    static Result<Coin> from_text(std::string_view text);
    // The name, with "-" and the kind for a kind other than spot.
    std::string text() const;

    bool operator==(const Coin&) const = default;
    auto operator<=>(const Coin&) const = default;
};

}  // namespace base::esy
