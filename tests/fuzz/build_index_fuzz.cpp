// The binary server's build index on any answer: a number exactly when the text is an optional
// "+" and decimal digits of at most 64 bits, that number, and its decimal reads back the same.

#include <charconv>
#include <cstdint>

#include "binary_update.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto got = net_utils::parse_index(text);

    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t want = 0;
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
    const bool number = all_digits && ec == std::errc{} && ptr == digits.data() + digits.size();

    FUZZ_CHECK(got.has_value() == number, fuzz::shown(text));
    if (!got) {
        FUZZ_CHECK(got.error().msg.starts_with("not a build index: "), got.error().msg);
        return 0;
    }
    FUZZ_CHECK(*got == want, fuzz::shown(text));
    const auto again = net_utils::parse_index(std::to_string(*got));
    FUZZ_CHECK(again && *again == *got, fuzz::shown(text));
    return 0;
}
