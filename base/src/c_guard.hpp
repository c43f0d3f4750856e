#pragma once
// A process-wide setting that may change at most once, and only before anybody has read it:
// code that already acted on a value must never see it change underneath.

#include <cstdint>
#include <utility>

#include "failure.hpp"

namespace base {

// Not locked by itself: the constants' locked area serialises every call.
template <class T>
struct CGuard {
    std::uint64_t n_set = 0;
    T val;
    bool accessed_val = false;

    explicit CGuard(T initial) : val(std::move(initial)) {}

    // Setting the current value again is always allowed; anything else only once and unread.
    void set(T val) {
        auto& self = *this;
        if (val == self.val) return;
        expect_b(!self.accessed_val, self.n_set, self.val);
        if (self.n_set != 0) expect_b(val == self.val, val, self.val);
        self.val = std::move(val);
        self.n_set = 1;
    }

    // Marks the value as read for good.
    const T& get() {
        accessed_val = true;
        return val;
    }
};

}  // namespace base
