#include "diag.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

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
    EXPECT_EQ(base::diag(std::vector<double>{1.0, 0.5}), "[1.0, 0.5]");
}

TEST(Diag, FloatTextIsShortestDecimalWithAFraction) {
    struct Case {
        double value;
        const char* text;
    };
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
    for (const Case& c : cases) EXPECT_EQ(base::float_text(c.value), c.text) << c.text;
}

TEST(Named, CutAtTenThousandCharactersNotBytes) {
    struct Case {
        const char* name;
        std::string value;  // its diagnostic form adds two quote characters
        std::string shown;
    };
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
    EXPECT_EQ(base::cut_chars("aé€😀", 3), "aé€[...]");
    EXPECT_EQ(base::cut_chars("aé€😀", 4), "aé€😀");
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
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

}  // namespace
