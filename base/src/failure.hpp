#pragma once
// The one way this program stops on a broken assumption: a checked failure builds one text,
// writes it to standard error and aborts. Nothing catches it.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "diag.hpp"
#include "result.hpp"

namespace base {

// The whole command line, arguments joined by spaces.
const std::string& binary_cmd();
// The command line without "--" options and with "/pelt/" paths shortened: the program's identity.
const std::string& short_cmd();
// short_cmd + " @@ " + text + "\n": how the utility library frames its error texts.
std::string wrap(std::string_view text);

// Pure forms of the two identity texts, for any argument list.
std::string binary_cmd_of(const std::vector<std::string>& args);
std::string short_cmd_of(const std::vector<std::string>& args);

// The build string shown by --version (filled in at build time).
const char* build_string();

// A fatal stop that carries only a plain text, without the checked-failure framing.
[[noreturn]] void fatal_plain(std::string_view text,
                              std::source_location site = std::source_location::current());

namespace detail {
using Items = std::vector<std::string>;

// Qualified function name ("base::fu::ensure_dirs") from the compiler's signature text
// ("const std::string& base::fu::ensure_dirs(std::string_view)"): no return type, no
// parameters, no anonymous namespaces; a lambda reads as its enclosing function + "::{closure}".
std::string function_name_of(std::string_view signature);
std::string function_name(const std::source_location& site);

// The source texts of a macro's argument list, split where the preprocessor splits it: at commas
// outside parentheses and literals.
std::vector<std::string> split_item_names(std::string_view list);
// "[" + name + ": " + rendered value + "]" for each item, in order.
Items name_items(std::string_view list, const Items& rendered);

std::string check_message_bool(std::string_view cond, const std::source_location& site,
                               const Items& items);
std::string check_message_err(std::string_view call, const std::source_location& site,
                              std::string_view err_msg, const Items& items);
std::string check_message_msg(std::string_view msg, const Items& items);
std::string failure_text(const std::source_location& site, std::string_view check_message);

[[noreturn]] void raise(const std::source_location& site, std::string_view check_message);

template <class MakeItems>
[[noreturn]] void fail_bool(std::string_view cond, const std::source_location& site,
                            MakeItems make_items) {
    raise(site, check_message_bool(cond, site, make_items()));
}

// The success value of a temporary result is handed back by value, so that binding it to a
// reference (`const auto& v = expect_r(f());`, a range-for) cannot outlive the temporary;
// a named result hands back a reference into itself.
template <class R>
using ExpectValue =
    std::conditional_t<std::is_lvalue_reference_v<R>, decltype(std::declval<R>().value()),
                       typename std::remove_cvref_t<R>::value_type>;

template <class R, class MakeItems>
ExpectValue<R> expect_r_impl(R&& result, std::string_view call, const std::source_location& site,
                             MakeItems make_items) {
    if (!result.has_value()) [[unlikely]] {
        raise(site, check_message_err(call, site, result.error().msg, make_items()));
    }
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return;
    } else {
        return std::forward<R>(result).value();
    }
}

template <class MakeItems>
[[noreturn]] void fail_msg(std::string_view msg, const std::source_location& site,
                           MakeItems make_items) {
    raise(site, check_message_msg(msg, make_items()));
}
}  // namespace detail
}  // namespace base

// Each context item is named by its own source text and rendered only when the check fails.
#define QV_PARENS ()
#define QV_EXPAND(...) QV_EXPAND4(QV_EXPAND4(QV_EXPAND4(QV_EXPAND4(__VA_ARGS__))))
#define QV_EXPAND4(...) QV_EXPAND3(QV_EXPAND3(QV_EXPAND3(QV_EXPAND3(__VA_ARGS__))))
#define QV_EXPAND3(...) QV_EXPAND2(QV_EXPAND2(QV_EXPAND2(QV_EXPAND2(__VA_ARGS__))))
#define QV_EXPAND2(...) QV_EXPAND1(QV_EXPAND1(QV_EXPAND1(QV_EXPAND1(__VA_ARGS__))))
#define QV_EXPAND1(...) __VA_ARGS__
#define QV_FOR_EACH(macro, ...) __VA_OPT__(QV_EXPAND(QV_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define QV_FOR_EACH_HELPER(macro, a1, ...) \
    macro(a1) __VA_OPT__(QV_FOR_EACH_AGAIN QV_PARENS(macro, __VA_ARGS__))
#define QV_FOR_EACH_AGAIN() QV_FOR_EACH_HELPER
// The names are cut from the source text of the whole list, taken before any macro in it is
// expanded (an item `errno` is named "errno", not what the macro stands for).
#define QV_ITEM_VALUE(x) ::base::cut_chars(::base::diag((x))),
#define QV_ITEMS(names, ...)                                                        \
    [&]() -> ::base::detail::Items {                                                \
        return ::base::detail::name_items(                                          \
            names, ::base::detail::Items{QV_FOR_EACH(QV_ITEM_VALUE, __VA_ARGS__)}); \
    }

// Stops when `cond` is false.
#define expect_b(cond, ...)                                                   \
    do {                                                                      \
        if (!(cond)) [[unlikely]]                                             \
            ::base::detail::fail_bool(#cond, std::source_location::current(), \
                                      QV_ITEMS(#__VA_ARGS__, __VA_ARGS__));   \
    } while (0)

// Returns the success value of a Result, or stops with its error.
#define expect_r(call, ...)                                                       \
    ::base::detail::expect_r_impl((call), #call, std::source_location::current(), \
                                  QV_ITEMS(#__VA_ARGS__, __VA_ARGS__))

// Stops unconditionally with a message. Nothing is thrown despite the name, which names the
// failure's kind in the texts ("message"): like every check here it writes and aborts.
#define throw_msg(msg, ...)                                          \
    ::base::detail::fail_msg((msg), std::source_location::current(), \
                             QV_ITEMS(#__VA_ARGS__, __VA_ARGS__))
