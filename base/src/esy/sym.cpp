/*
 * Parses and prints trading symbols of the form "coin,major". The major table gives each Maj its
 * text by position, so maj_from_text finds an index and text(Maj) indexes back. Sym::from_text
 * splits at the first comma. A missing comma is a returned error, but a bad half stops the process
 * through expect_parse. The JSON readers turn a non-text value or a returned error into nlohmann
 * exceptions.
 */
#include "esy/sym.hpp"

#include <algorithm>
#include <array>

namespace base::esy {

namespace {

// The order must match the Maj enumerators one for one, because both conversions use the array
// position as the enum value.
constexpr std::array<std::string_view, n_majs> maj_texts{
    "HT",   "BNB",  "BTC",  "ETH",  "USD",  "PAX",  "TRX",  "XRP",  "AUD",  "OKB",   "DAI",
    "RUB",  "TRY",  "EUR",  "NGN",  "UAH",  "GBP",  "ZAR",  "BRL",  "VAI",  "JPY",   "CHF",
    "CAD",  "DOT",  "UST",  "KRW",  "BUSD", "TUSD", "USDC", "USDT", "USDS", "HUSD",  "USDK",
    "BKRW", "IDRT", "BIDR", "BVND", "USDP", "BRZ",  "TRYB", "DOGE", "USDD", "FDUSD", "Drv"};

// expect_r with a call text of the caller's choosing: the failure says which half of the
// symbol did not parse.
template <class T>
T expect_parse(Result<T> parsed, std::string_view call, const std::string& value,
               std::source_location site = std::source_location::current()) {
    return detail::expect_r_impl(std::move(parsed), call, site,
                                 [&]() -> detail::Items { return {named("value", value)}; });
}

template <class J>
void sym_from_json(const J& j, Sym& sym) {
    if (!j.is_string()) throw J::type_error::create(302, "a symbol must be a text", &j);
    auto parsed = Sym::from_text(j.template get_ref<const std::string&>());
    if (!parsed) throw J::other_error::create(501, parsed.error().msg, &j);
    sym = *parsed;
}

}  // namespace

std::string_view text(Maj maj) {
    // at throws std::out_of_range for a value beyond the 44 entries.
    return maj_texts.at(static_cast<std::size_t>(maj));
}

Result<Maj> maj_from_text(std::string_view t) {
    const auto it = std::find(maj_texts.begin(), maj_texts.end(), t);
    if (it == maj_texts.end()) return err(fmt::format("esy: Maj::from_s({}) error", t));
    // The iterator distance is the index, for example "USDT" at position 29 gives Maj::USDT.
    return static_cast<Maj>(it - maj_texts.begin());
}

Result<Sym> Sym::from_text(std::string_view v) {
    const std::string value(v);
    // Only the first comma splits. "BTC,USDT,X" leaves "USDT,X" as the major, which fails
    // maj_from_text and stops the process.
    const std::size_t i = value.find(',');
    if (i == std::string::npos) return err("SymVisitor no comma! " + value);
    const Coin coin = expect_parse(Coin::from_text(std::string_view(value).substr(0, i)),
                                   "value[..i].parse()", value);
    const Maj maj = expect_parse(maj_from_text(std::string_view(value).substr(i + 1)),
                                 "value[i + 1..].parse()", value);
    return Sym{coin, maj};
}

std::string Sym::text() const {
    return fmt::format("{},{}", coin.text(), esy::text(maj));
}

void from_json(const nlohmann::json& j, Sym& sym) {
    sym_from_json(j, sym);
}
void from_json(const nlohmann::ordered_json& j, Sym& sym) {
    sym_from_json(j, sym);
}

}  // namespace base::esy
