/*
 * Tests how the esy symbol types read and print text. ShortString packs up to 16 bytes into one
 * 128-bit value, Coin is a name with an optional kind suffix after "-", Maj is a fixed,
 * case-sensitive list of quote texts, and Sym joins a coin and a maj with a comma. Most bad input
 * comes back as an error result. A Sym that has a comma but a bad half instead aborts the process
 * through expect_r, and the death test pins that report. Reading a Sym from JSON turns a missing
 * comma into a nlohmann exception.
 */
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "esy/coin.hpp"
#include "esy/short_string.hpp"
#include "esy/sym.hpp"

using base::esy::Coin;
using base::esy::CoinKind;
using base::esy::Maj;
using base::esy::ShortString;
using base::esy::Sym;
using testing::AllOf;
using testing::HasSubstr;
using testing::KilledBySignal;

namespace {

// Unwraps from_text; the tests call it only with texts they expect to be accepted.
ShortString ss(std::string_view text) {
    return ShortString::from_text(text).value();
}

TEST(ShortString, PacksCharactersByByteOffset) {
    using base::esy::U128;
    // Each case pairs a text with the raw value it must pack to.
    struct Case {
        std::string_view text;
        U128 raw;
    };
    // Byte i of the text lands at bits 8*i, with the first byte lowest. For example, "AB" puts 'A'
    // (0x41) in bits 0-7 and 'B' (0x42) in bits 8-15, giving 0x4241. In the euro-then-'b' case,
    // the euro's three bytes take offsets 0-2, so 'b' sits at offset 3 and shifts by 24.
    const std::vector<Case> cases{
        {"", 0},
        {"A", 0x41},
        {"AB", 0x4241},
        {"BTC", 0x435442},
        // A multi-byte character is added in at its starting offset as one code point.
        {"\xc3\xa9", 0xE9},                       // U+00E9
        {"a\xc3\xa9", 0x61 + (U128{0xE9} << 8)},  // 'a', then U+00E9 at offset 1
        {"\xe2\x82\xac", 0x20AC},                 // U+20AC
        {"\xe2\x82\xac"
         "b",
         0x20AC + (U128{'b'} << 24)},
        {"0123456789abcdef",
         [] {
             // Builds the expected value for a full 16-byte text; byte 15 shifts by 120 and fills
             // the top of the 128 bits.
             U128 v = 0;
             const std::string_view t = "0123456789abcdef";
             for (std::size_t i = 0; i < t.size(); ++i) v |= U128(t[i]) << (8 * i);
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto s = ShortString::from_text(c.text);
        ASSERT_TRUE(s.has_value());
        EXPECT_TRUE(s->raw() == c.raw);
    }
    // Both a full-width text and a short one must come back unchanged from text().
    EXPECT_EQ(ss("0123456789abcdef").text(), "0123456789abcdef");
    EXPECT_EQ(ss("BTC").text(), "BTC");
}

TEST(ShortString, SeventeenBytesAreTooLong) {
    // Sixteen bytes is the most accepted, so this 17-byte text is refused, and the error quotes
    // the whole input.
    const auto s = ShortString::from_text("0123456789abcdefg");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, "ShortString::new input too long 0123456789abcdefg");
    // Bytes count, not characters: eight two-byte characters and one more byte is 17.
    EXPECT_FALSE(ShortString::from_text("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                        "\xc3\xa9x")
                     .has_value());
}

TEST(Coin, FromText) {
    struct Case {
        std::string_view text;
        std::string_view name;
        CoinKind kind;
    };
    // A bare name means Spot, while the suffixes USDTp and USDi must match exactly.
    const std::vector<Case> good{
        {"BTC", "BTC", CoinKind::Spot},
        {"BTC-Spot", "BTC", CoinKind::Spot},
        {"ETH-USDTp", "ETH", CoinKind::USDTp},
        {"ETH-USDi", "ETH", CoinKind::USDi},
        {"0123456789abcdef", "0123456789abcdef", CoinKind::Spot},
        {"0123456789abcdef-USDi", "0123456789abcdef", CoinKind::USDi},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto coin = Coin::from_text(c.text);
        ASSERT_TRUE(coin.has_value()) << coin.error().msg;
        EXPECT_EQ(coin->name, ss(c.name));
        EXPECT_EQ(coin->kind, c.kind);
    }
    // An explicit "-Spot" builds the same coin as the bare name.
    EXPECT_EQ(Coin::from_text("BTC").value(), Coin::from_text("BTC-Spot").value());
    EXPECT_EQ(Coin::from_text("ETH-USDTp")->text(), "ETH-USDTp");
    // text() leaves out the Spot suffix, so the bare and suffixed forms print alike.
    EXPECT_EQ(Coin::from_text("BTC-Spot")->text(), "BTC");

    // These are refused: wrong case, an empty suffix, a second dash, and "USDT", which is a Maj
    // text and not a kind.
    for (const std::string_view bad : {"ETH-perp", "ETH-", "ETH-spot", "ETH-USDTp-x", "ETH-USDT"}) {
        EXPECT_FALSE(Coin::from_text(bad).has_value()) << bad;
    }
    // A name that is too long fails with the ShortString error, which quotes only the part before
    // the dash.
    const auto long_name = Coin::from_text("0123456789abcdefg-USDi");
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().msg, "ShortString::new input too long 0123456789abcdefg");
}

TEST(Maj, AllTextsInOrder) {
    const std::vector<std::string_view> texts{
        "HT",   "BNB",  "BTC",  "ETH",  "USD",  "PAX",  "TRX",  "XRP",  "AUD",  "OKB",   "DAI",
        "RUB",  "TRY",  "EUR",  "NGN",  "UAH",  "GBP",  "ZAR",  "BRL",  "VAI",  "JPY",   "CHF",
        "CAD",  "DOT",  "UST",  "KRW",  "BUSD", "TUSD", "USDC", "USDT", "USDS", "HUSD",  "USDK",
        "BKRW", "IDRT", "BIDR", "BVND", "USDP", "BRZ",  "TRYB", "DOGE", "USDD", "FDUSD", "Drv"};
    // Pins the count, so a Maj added to the enum without being added to this list fails here.
    ASSERT_EQ(texts.size(), base::esy::n_majs);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A text's position in the list must equal its enum value, in both directions.
        EXPECT_EQ(base::esy::maj_from_text(texts[i]), static_cast<Maj>(i)) << texts[i];
        EXPECT_EQ(base::esy::text(static_cast<Maj>(i)), texts[i]);
    }
}

TEST(Maj, TextsAreCaseSensitive) {
    // Parsing neither trims nor folds case, so "DRV", lowercase forms, a leading space and the
    // empty text all fail.
    for (const std::string_view bad : {"DRV", "usdt", "Usdt", "", " USDT"}) {
        const auto maj = base::esy::maj_from_text(bad);
        ASSERT_FALSE(maj.has_value()) << bad;
        EXPECT_EQ(maj.error().msg, fmt::format("esy: Maj::from_s({}) error", bad));
    }
}

TEST(Sym, FromText) {
    const auto btc = Sym::from_text("BTC,USDT");
    ASSERT_TRUE(btc.has_value());
    EXPECT_EQ(btc->coin, Coin::from_text("BTC").value());
    EXPECT_EQ(btc->maj, Maj::USDT);
    EXPECT_EQ(btc->text(), "BTC,USDT");

    const auto eth = Sym::from_text("ETH-USDTp,Drv");
    ASSERT_TRUE(eth.has_value());
    EXPECT_EQ(eth->coin.kind, CoinKind::USDTp);
    EXPECT_EQ(eth->maj, Maj::Drv);

    // Without a comma the failure is an ordinary error result, not an abort.
    const auto no_comma = Sym::from_text("BTCUSDT");
    ASSERT_FALSE(no_comma.has_value());
    EXPECT_EQ(no_comma.error().msg, "SymVisitor no comma! BTCUSDT");
}

// Each text has a comma, so both halves are parsed under expect_r, and a bad half aborts by
// SIGABRT. The split is at the first comma, as the "USDT," case shows. The report names the call,
// the error and the input in quoted form.
TEST(SymDeathTest, MalformedHalvesStopTheProcess) {
    struct Case {
        std::string_view text;
        std::string call;
        std::string err;
    };
    const std::vector<Case> cases{
        {"BTC,usdt", "value[i + 1..].parse()", "esy: Maj::from_s(usdt) error"},
        {"BTC,USDT,", "value[i + 1..].parse()", "esy: Maj::from_s(USDT,) error"},
        {"ETH-perp,USDT", "value[..i].parse()", "esy: Coin::from_s(ETH-perp)"},
        {"0123456789abcdefg,USDT", "value[..i].parse()",
         "ShortString::new input too long 0123456789abcdefg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EXIT((void)Sym::from_text(c.text), KilledBySignal(SIGABRT),
                    AllOf(HasSubstr("expect_r (base/src/esy/sym.cpp, base::esy::Sym::from_text): " +
                                    c.call + " -> "),
                          HasSubstr("\n[err: " + c.err),
                          HasSubstr(fmt::format("]\n[value: {:?}]\nbacktrace:\n", c.text))));
    }
}

TEST(Sym, ReadInsideRecords) {
    // Reads an array of "coin,maj" strings into Sym values through nlohmann's from_json hook.
    const auto doc = nlohmann::ordered_json::parse(R"(["BTC,USDT", "ETH-USDi,BUSD"])");
    const auto syms = doc.get<std::vector<Sym>>();
    ASSERT_EQ(syms.size(), 2u);
    EXPECT_EQ(syms[1].text(), "ETH-USDi,BUSD");

    // Without a comma the record does not read; the process goes on.
    const auto bad = nlohmann::ordered_json::parse(R"(["BTC,USDT", "BTCUSDT"])");
    // The parse error surfaces as a nlohmann::json::exception that carries the SymVisitor message,
    // and the process continues.
    try {
        (void)bad.get<std::vector<Sym>>();
        ADD_FAILURE() << "a symbol without a comma was read";
    } catch (const nlohmann::json::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("SymVisitor no comma! BTCUSDT"));
    }
    // A JSON value that is not a string also throws.
    EXPECT_THROW((void)nlohmann::json(42).get<Sym>(), nlohmann::json::exception);
}

}  // namespace
