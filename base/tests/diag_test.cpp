/*
 * Tests the diagnostic-text helpers in base. diag quotes and escapes strings and paths, writes
 * optionals as None or Some(...), vectors as bracketed lists, and user types through their own
 * diag member. The other tests check float_text, the character-counting cut in named and
 * cut_chars, trim, join, valid_utf8, decode_utf8_at and parse_decimal against tables of inputs and
 * expected outputs. Table rows attach their input or name to any failure so the failing row can be
 * found.
 */
#include "diag.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds n copies of piece. Copies of a multi-byte character give n characters but more than n
// bytes, which is what the cut tests need.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// A user type that diag formats through its own diag member, as Node{7} shows below.
struct Node {
    int height = 0;
    std::string diag() const { return "Node { height: " + std::to_string(height) + " }"; }
};

TEST(Diag, FormsOfValues) {
    EXPECT_EQ(base::diag(std::string("a\"b\\c\n\t")), R"("a\"b\\c\n\t")");
    EXPECT_EQ(base::diag("plain"), R"("plain")");
    EXPECT_EQ(base::diag(std::string_view("")), R"("")");
    EXPECT_EQ(base::diag(std::filesystem::path("/x/it's \"q\"")), R"("/x/it's \"q\"")");
    EXPECT_EQ(base::diag(true), "true");
    EXPECT_EQ(base::diag(42), "42");
    EXPECT_EQ(base::diag(Node{7}), "Node { height: 7 }");
    EXPECT_EQ(base::diag(std::optional<int>{}), "None");
    EXPECT_EQ(base::diag(std::optional<std::string>{"x"}), R"(Some("x"))");
    EXPECT_EQ(base::diag(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
    // Whole doubles inside a vector still keep a fraction digit, so 1.0 stays 1.0 and is never
    // shortened to 1.
    EXPECT_EQ(base::diag(std::vector<double>{1.0, 0.5}), "[1.0, 0.5]");
}

TEST(Diag, FloatTextIsShortestDecimalWithAFraction) {
    struct Case {
        double value;
        const char* text;
    };
    // Each text is the shortest decimal that reads back as the same double. It has no exponent and
    // at least one fraction digit. So 0.1 + 0.2 needs 17 significant digits, 1e20 is written out
    // with a trailing .0, and 0.0000004 keeps its leading zeros.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.05, "0.05"},
        {16.0, "16.0"},
        {0.001, "0.001"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0000004, "0.0000004"},
        {1e20, "100000000000000000000.0"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "NaN"},
    };
    // Streaming the expected text as the failure message names the failing row.
    for (const Case& c : cases) EXPECT_EQ(base::float_text(c.value), c.text) << c.text;
}

TEST(Named, CutAtTenThousandCharactersNotBytes) {
    struct Case {
        const char* name;
        std::string value;  // its diagnostic form adds two quote characters
        std::string shown;
    };
    // The two quotes count toward the limit. 9998 copies of é plus the quotes are exactly 10000
    // characters and stay whole. 9999 copies make 10001, so the closing quote gives way to [...].
    // 10000 emoji make 10002, so both the last emoji and the quote are dropped.
    const Case cases[] = {
        {"two-byte text of 10000 characters", repeat("é", 9998), "\"" + repeat("é", 9998) + "\""},
        {"two-byte text of 10001 characters", repeat("é", 9999),
         "\"" + repeat("é", 9999) + "[...]"},
        {"four-byte text of 10002 characters", repeat("😀", 10000),
         "\"" + repeat("😀", 9999) + "[...]"},
        {"one-byte text of 10000 characters", repeat("a", 9998), "\"" + repeat("a", 9998) + "\""},
        {"empty", "", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // named wraps the diagnostic form as [fln: form], so the item is the shown text plus 7
        // bytes: the six bytes of "[fln: " and the closing bracket.
        const std::string item = base::named("fln", c.value);
        // Comparing sizes first keeps a failure report short.
        ASSERT_EQ(item.size(), c.shown.size() + 7);
        EXPECT_EQ(item, "[fln: " + c.shown + "]");
    }
}

TEST(Named, CutNeverSplitsACharacter) {
    // Bytes that are not valid text count one character each.
    EXPECT_EQ(base::cut_chars("ab\xff\xfe"
                              "cd",
                              3),
              "ab\xff[...]");
    // With a limit of 3, the text keeps a, é and € (1, 2 and 3 bytes) and drops the four-byte
    // emoji whole. A limit of 4 fits every character, so no mark is added.
    EXPECT_EQ(base::cut_chars("aé€😀", 3), "aé€[...]");
    EXPECT_EQ(base::cut_chars("aé€😀", 4), "aé€😀");
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    // White space here includes no-break, ideographic and em spaces and the line separator. A byte
    // that is not valid text is kept as a character of its own, and text made only of white space
    // trims to empty.
    const Case cases[] = {
        {" \t\n a b \r\n", "a b"},
        {"\u00a0\u3000x\u2003\u2028", "x"},
        {"\u200bx", "\u200bx"},  // a zero-width space is no white space
        {"é ", "é"},
        {" \xff ", "\xff"},
        {" \t ", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(base::trim(c.in), c.out) << c.in;
}

TEST(Join, WithSeparator) {
    // An empty list joins to empty, and a single item gets no separator. An empty last item still
    // adds the separator before it.
    EXPECT_EQ(base::join({}, " @ "), "");
    EXPECT_EQ(base::join({"[a: 1]"}, " @ "), "[a: 1]");
    EXPECT_EQ(base::join({"[a: 1]", "[b: 2]", ""}, " @ "), "[a: 1] @ [b: 2] @ ");
}

TEST(ValidUtf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"/home/user", true},
        {"é€😀", true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"a\x80", false},             // a lone continuation byte
    };
    for (const Case& c : cases) EXPECT_EQ(base::valid_utf8(c.text), c.valid) << c.text;
}

// Every character the decoder reads: what cut_chars counts and trim steps over. A byte that
// starts no valid sequence is one character of its own, so that a cut never splits a valid one.
TEST(DecodeUtf8, LengthAndValidityOfTheFirstCharacter) {
    struct Case {
        std::string text;
        char32_t cp;
        std::size_t len;
        bool valid;
    };
    // On an invalid start, the decoder returns the lead byte's own value with length 1, even when
    // the bytes after it begin a longer form. Scanning then resumes at the very next byte.
    const Case cases[] = {
        {"a", U'a', 1, true},
        {"é!", U'é', 2, true},
        {"€", U'€', 3, true},
        {"😀", U'😀', 4, true},
        {"\xff", 0xff, 1, false},
        {"\xc3", 0xc3, 1, false},              // cut short
        {"\xc0\xaf", 0xc0, 1, false},          // overlong "/"
        {"\xed\xa0\x80", 0xed, 1, false},      // a surrogate
        {"\xf4\x90\x80\x80", 0xf4, 1, false},  // past U+10FFFF
        {"\xe2\x82", 0xe2, 1, false},          // a three-byte form cut short
        {"\xe2(\xac", 0xe2, 1, false},         // a continuation byte missing
    };
    for (const Case& c : cases) {
        std::size_t len = 0;
        // valid starts as the opposite of the expected result, so the test proves decode_utf8_at
        // sets it and does not just leave it untouched.
        bool valid = !c.valid;
        EXPECT_EQ(base::decode_utf8_at(c.text, 0, len, valid), c.cp) << c.text;
        EXPECT_EQ(len, c.len) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
}

TEST(ParseDecimal, DigitsOnlyWithinTheType) {
    using E = base::DecimalError;
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
        E error = E::invalid_digit;
    };
    // error defaults to invalid_digit, so rows giving only nullopt expect that error. Signs,
    // spaces, a point, a hex prefix and digits of other scripts are all rejected. Overflow is
    // reported even when a bad character follows, as the row ending in x shows.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt, E::too_large},
        {"99999999999999999999x", std::nullopt, E::too_large},
        {"", std::nullopt, E::empty},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"١", std::nullopt},  // a digit of another script
    };
    for (const Case& c : cases) {
        const auto got = base::parse_decimal<std::uint64_t>(c.text);
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
    // The target type decides the range, and a signed one still takes no sign.
    EXPECT_EQ(base::parse_decimal<std::uint16_t>("65535").value(), 65535);
    EXPECT_EQ(base::parse_decimal<std::uint16_t>("65536").error(), E::too_large);
    EXPECT_EQ(base::parse_decimal<int>("-5").error(), E::invalid_digit);
    EXPECT_EQ(base::parse_decimal<int>("2147483647").value(), 2147483647);
}

}  // namespace
