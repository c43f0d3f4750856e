#pragma once
// Values that may fail: the error a caller may survive. A leaf, so that the lowest helpers
// (descriptors, spawning) return errors without depending on the fatal-stop path, which uses
// them in turn.

#include <expected>
#include <string>
#include <utility>

namespace base {

// An error value that a caller may survive; `msg` is its display text.
struct Error {
    std::string msg;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> err(std::string msg) {
    return std::unexpected(Error{std::move(msg)});
}

}  // namespace base
