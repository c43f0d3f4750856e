// The memory probe's output on any text: the usage is always a finite number, 0 for anything
// that is not a number, and 1 - (MiB / 1000) / GiB for a plain count of available MiB.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "health.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr double k_totals[] = {64.0, 24.0, 1.0, 0.5, 0.0, 1e-300, 3.75, 1024.0};
    const double total = k_totals[data[0] % std::size(k_totals)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const double got = net_utils::memory_usage_from_free(text, total);
    FUZZ_CHECK(std::isfinite(got), fuzz::shown(text));

    const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
    const std::size_t last = text.find_last_not_of(" \t\n\r\v\f");
    const std::string_view word =
        first == std::string_view::npos ? std::string_view{} : text.substr(first, last - first + 1);
    // No digit at all: nothing to read.
    if (word.find_first_of("0123456789") == std::string_view::npos &&
        word.find("inf") == std::string_view::npos && word.find("nan") == std::string_view::npos)
        FUZZ_CHECK(got == 0.0, fuzz::shown(text));
    // A plain count of at most 15 digits is exact in a double.
    if (!word.empty() && word.size() <= 15 &&
        word.find_first_not_of("0123456789") == std::string_view::npos) {
        const double mib = static_cast<double>(std::stoull(std::string(word)));
        const double want = 1.0 - (mib / 1000.0) / total;
        FUZZ_CHECK(got == (std::isfinite(want) ? want : 0.0),
                   fuzz::shown(text) + " total " + std::to_string(total));
    }
    return 0;
}
