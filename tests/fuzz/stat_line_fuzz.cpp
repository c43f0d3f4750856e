// The /proc stat-line reader on any text: fields are counted after the last ")", separated by
// single spaces; a line gives its state, parent and start time exactly when fields 3 to 22 are
// there, the parent is a decimal pid and the start time a decimal of at most 64 bits. Checked
// against a reading by splitting.

#include <charconv>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "proc.hpp"

namespace {

std::optional<base::proc::StatFields> expected(std::string_view line) {
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    // Fields end at a space or a line break; each is introduced by exactly one space.
    std::vector<std::string_view> fields;
    while (fields.size() < 20) {
        if (rest.empty() || rest[0] != ' ') return std::nullopt;
        rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    base::proc::StatFields out;
    out.state = fields[0].empty() ? '\0' : fields[0][0];
    const std::string_view ppid = fields[1];
    if (ppid.empty() || ppid.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    if (const auto [end, bad] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), out.ppid);
        bad != std::errc{})
        return std::nullopt;
    const std::string_view start = fields[19];
    if (start.empty() || start.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto [ptr, ec] =
        std::from_chars(start.data(), start.data() + start.size(), out.start_ticks);
    if (ec != std::errc{}) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto got = base::proc::parse_stat_line(line);
    const auto want = expected(line);
    FUZZ_CHECK(got.has_value() == want.has_value(), fuzz::shown(line));
    if (got) FUZZ_CHECK(*got == *want, fuzz::shown(line));
    return 0;
}
