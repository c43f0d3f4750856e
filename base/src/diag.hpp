#pragma once
// Diagnostic forms of values, as failure texts, status lines and alerts show them.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace base {

// Longest rendering of one named value, in characters (not bytes).
inline constexpr std::size_t max_named_chars = 10000;
// Failure texts quote outside content (a server's answer, a command's output) this far at most.
inline constexpr std::size_t max_quoted_chars = 300;

// A type opts into a diagnostic form different from its fmt form with a member `diag()`.
template <class T>
concept HasDiag = requires(const T& t) {
    { t.diag() } -> std::convertible_to<std::string>;
};

template <class T>
std::string diag(const T& value);

// Shortest decimal text that reads back as the same number, never with an exponent: 1, 0.05,
// 16, 0.0000004 (and "nan"/"inf" as to_chars writes them).
std::string shortest_decimal(double value);
// The same, always with a fraction part (1.0, 16.0), and NaN, inf, -inf.
std::string float_text(double value);

enum class DecimalError { empty, invalid_digit, too_large };

// The whole of `text` as a decimal number of type T: digits only, no sign, no white space.
template <std::integral T>
std::expected<T, DecimalError> parse_decimal(std::string_view text) {
    if (text.empty()) return std::unexpected(DecimalError::empty);
    if (text.front() < '0' || text.front() > '9')
        return std::unexpected(DecimalError::invalid_digit);
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return std::unexpected(DecimalError::too_large);
    if (ec != std::errc{} || ptr != text.data() + text.size())
        return std::unexpected(DecimalError::invalid_digit);
    return value;
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// Texts are quoted with escapes, optionals read None / Some(x), lists [a, b].
template <class T>
std::string diag(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return fmt::format("{:?}", std::string_view(value));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return fmt::format("{:?}", std::string_view(value.native()));
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        return float_text(static_cast<double>(value));
    } else if constexpr (HasDiag<T>) {
        return value.diag();
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? "Some(" + diag(*value) + ")" : std::string("None");
    } else if constexpr (detail::IsVector<T>::value) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) out += ", ";
            out += diag(value[i]);
        }
        return out + "]";
    } else {
        return fmt::format("{}", value);
    }
}

// Keeps the first `max_chars` characters of a UTF-8 text, "[...]" appended when cut.
std::string cut_chars(std::string_view text, std::size_t max_chars = max_named_chars);

// "[" + name + ": " + diagnostic form (cut) + "]".
template <class T>
std::string named(std::string_view name, const T& value) {
    return fmt::format("[{}: {}]", name, cut_chars(diag(value)));
}

// Joins texts with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or bytes past U+10FFFF).
bool valid_utf8(std::string_view text);
// The offset of the first byte that starts no valid UTF-8 sequence, nothing for valid text.
std::optional<std::size_t> invalid_utf8_at(std::string_view text);
// The code point that starts at `i` and its length in `len`; a byte that starts no valid
// sequence (overlong forms, surrogates and values past U+10FFFF included) counts as itself, one
// byte long, and sets `valid` false.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len, bool& valid);

// Removes leading and trailing white space, Unicode white space included.
std::string_view trim(std::string_view text);

}  // namespace base
