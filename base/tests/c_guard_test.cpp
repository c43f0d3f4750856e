#include "c_guard.hpp"

#include <csignal>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::AllOf;
using testing::HasSubstr;
using testing::KilledBySignal;

namespace {

// One step on a guard: set a value, or read it.
struct Step {
    std::optional<std::string> set;  // absent: get
};

struct Accepted {
    const char* name;
    std::vector<Step> steps;
    std::string final_val;
    std::uint64_t n_set;
    bool accessed;
};

TEST(CGuard, AcceptedSequences) {
    const std::vector<Accepted> cases{
        {"initial value on a fresh guard, then another", {{"init"}, {"a"}}, "a", 1, false},
        {"initial value alone leaves it unset", {{"init"}}, "init", 0, false},
        {"the same value twice", {{"a"}, {"a"}}, "a", 1, false},
        {"read, then the initial value", {{std::nullopt}, {"init"}}, "init", 0, true},
        {"set, read, same value again", {{"a"}, {std::nullopt}, {"a"}}, "a", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::CGuard<std::string> guard{"init"};
        for (const auto& step : c.steps) {
            if (step.set) {
                guard.set(*step.set);
            } else {
                EXPECT_EQ(guard.get(), guard.val);
            }
        }
        EXPECT_EQ(guard.val, c.final_val);
        EXPECT_EQ(guard.n_set, c.n_set);
        EXPECT_EQ(guard.accessed_val, c.accessed);
    }
}

TEST(CGuard, GetReturnsTheCurrentValueAndMarksItRead) {
    base::CGuard<int> guard{7};
    EXPECT_FALSE(guard.accessed_val);
    guard.set(9);
    EXPECT_EQ(guard.get(), 9);
    EXPECT_TRUE(guard.accessed_val);
}

TEST(CGuard, OptionalAbsentOnAbsentDoesNothing) {
    base::CGuard<std::optional<int>> guard{std::nullopt};
    guard.set(std::nullopt);
    EXPECT_EQ(guard.n_set, 0u);
    guard.set(3);
    EXPECT_EQ(guard.val, std::optional<int>(3));
}

TEST(CGuardDeathTest, SecondDifferentValueShowsBothValues) {
    EXPECT_EXIT(
        {
            base::CGuard<std::string> guard{"init"};
            guard.set("a");
            guard.set("b");
        },
        KilledBySignal(SIGABRT),
        AllOf(HasSubstr("): val == self.val -> false\n[val: \"b\"]\n[self.val: \"a\"]"),
              HasSubstr("expect_b (base/src/c_guard.hpp, ")));
}

TEST(CGuardDeathTest, ChangeAfterReadShowsCountAndValue) {
    EXPECT_EXIT(
        {
            base::CGuard<std::string> guard{"init"};
            (void)guard.get();
            guard.set("b");
        },
        KilledBySignal(SIGABRT),
        HasSubstr("): !self.accessed_val -> false\n[self.n_set: 0]\n[self.val: \"init\"]"));
}

TEST(CGuardDeathTest, ReadAfterSetThenChangeIsRefusedAsRead) {
    // A guard both set and read reports the read: that check comes first.
    EXPECT_EXIT(
        {
            base::CGuard<int> guard{0};
            guard.set(1);
            (void)guard.get();
            guard.set(2);
        },
        KilledBySignal(SIGABRT),
        HasSubstr("!self.accessed_val -> false\n[self.n_set: 1]\n[self.val: 1]"));
}

TEST(CGuardDeathTest, PresentThenAbsentIsRefused) {
    EXPECT_EXIT(
        {
            base::CGuard<std::optional<std::string>> guard{std::nullopt};
            guard.set("x");
            guard.set(std::nullopt);
        },
        KilledBySignal(SIGABRT),
        HasSubstr("val == self.val -> false\n[val: None]\n[self.val: Some(\"x\")]"));
}

}  // namespace
