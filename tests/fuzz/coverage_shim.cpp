// Coverage feedback for libFuzzer from GCC: GCC's -fsanitize-coverage=trace-pc calls
// __sanitizer_cov_trace_pc at every basic block, which libFuzzer itself refuses, so the callback
// lives here (the engine's own copy is renamed at link time) and counts edges the AFL way into
// inline 8-bit counters that libFuzzer reads. GCC's trace-cmp hooks go to libFuzzer directly,
// except floating-point compares, which it does not take.
// Built without instrumentation: the callback must not call itself.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {
constexpr std::size_t k_counters = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[k_counters];
thread_local std::uintptr_t previous = 0;

struct Registration {
    Registration() { __sanitizer_cov_8bit_counters_init(counters, counters + k_counters); }
} registration;
}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t here = (pc ^ (pc >> 16)) & (k_counters - 1);
    ++counters[here ^ previous];
    previous = here >> 1;
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
