#pragma once
// A text of at most 16 bytes kept inline in one unsigned 128-bit value.

#include <compare>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace base::esy {

__extension__ using U128 = unsigned __int128;

class ShortString {
  public:
    static constexpr std::size_t max_bytes = 16;

    ShortString() = default;
    // Each character is added in at bit 8 x its starting byte offset: for ASCII text, the
    // bytes in order with the first byte lowest.
    static Result<ShortString> from_text(std::string_view text);

    U128 raw() const { return raw_; }
    // The bytes from the lowest up to the first zero byte (exact for ASCII text).
    std::string text() const;

    bool operator==(const ShortString&) const = default;
    auto operator<=>(const ShortString&) const = default;

  private:
    U128 raw_ = 0;
};

}  // namespace base::esy
