// The comment stripper on any text: a line loses everything from its first "#", line breaks
// stay, and the one refusal (a double quote after a "#" that does not open the line) is a fatal
// stop that names the line by its number and never shows it.

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "diag.hpp"
#include "fu.hpp"
#include "fuzz_support.hpp"

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// The first line the stripper refuses, counted from 1, with the part from its "#" on; the plain
// rule's prediction is waived by a line that opens with "#" once Unicode white space (which the
// stripper also skips) is set aside.
std::optional<std::pair<std::size_t, std::string_view>> refused_line(std::string_view text) {
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t hash = line.find('#');
        if (hash == std::string_view::npos || line.find('"', hash) == std::string_view::npos)
            continue;
        if (!base::trim(line).starts_with('#')) return std::pair(i + 1, line.substr(hash));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (fuzz::uncomment_refuses(text)) {
        const fuzz::Outcome out = fuzz::run_isolated([&] {
            (void)base::fu::uncomment_json(text);
            return 0;
        });
        const auto refused = refused_line(text);
        FUZZ_CHECK(out.stopped == refused.has_value(), fuzz::shown(text));
        if (!refused) return 0;
        // Named by number; the line itself, which may hold a token, is never shown.
        FUZZ_CHECK(out.err.find("expect_b") != std::string::npos, out.err);
        FUZZ_CHECK(out.err.find(fmt::format("[line_no: {}]", refused->first)) != std::string::npos,
                   out.err);
        // The key may be named; nothing else of the line may appear, neither as it is nor in
        // the escaped form that failure texts give to texts. A short tail may occur in the
        // failure text by chance, so only a tail of eight bytes or more counts.
        std::string shown = out.err;
        if (const auto key = shown.find("[key: "); key != std::string::npos)
            shown.erase(key, shown.find('\n', key) - key);
        const std::string_view tail = refused->second;
        const std::string escaped = fmt::format("{:?}", tail);
        const std::string_view escaped_tail =
            std::string_view(escaped).substr(1, escaped.size() - 2);
        FUZZ_CHECK(tail.size() < 8 || (shown.find(tail) == std::string::npos &&
                                       shown.find(escaped_tail) == std::string::npos),
                   out.err);
        FUZZ_CHECK(out.err.find("note: fatal stop") != std::string::npos, out.err);
        return 0;
    }

    const std::string got = base::fu::uncomment_json(text);
    const auto in = lines_of(text);
    const auto outl = lines_of(got);
    FUZZ_CHECK(in.size() == outl.size(), fuzz::shown(text) + " -> " + fuzz::shown(got));
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::size_t hash = in[i].find('#');
        const std::string_view want = in[i].substr(0, hash);
        FUZZ_CHECK(outl[i] == want, fuzz::shown(text) + " -> " + fuzz::shown(got));
    }
    FUZZ_CHECK(got.find('#') == std::string::npos, fuzz::shown(got));
    FUZZ_CHECK(base::fu::uncomment_json(got) == got, fuzz::shown(got));
    return 0;
}
