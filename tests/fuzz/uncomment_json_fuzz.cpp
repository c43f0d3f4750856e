// The comment stripper on any text: a line loses everything from its first "#", line breaks
// stay, and the one refusal (a double quote after a "#" that does not open the line) is a fatal
// stop that names the line.

#include <algorithm>
#include <cstdint>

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

// A refusal the plain rule predicts is waived only by a line that opens with "#" once Unicode
// white space (which the stripper also skips) is set aside.
bool opens_with_hash(std::string_view text) {
    for (const std::string_view line : lines_of(text)) {
        const std::size_t hash = line.find('#');
        if (hash == std::string_view::npos || line.find('"', hash) == std::string_view::npos)
            continue;
        if (!base::trim(line).starts_with('#')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (fuzz::uncomment_refuses(text)) {
        const fuzz::Outcome out = fuzz::run_isolated([&] {
            (void)base::fu::uncomment_json(text);
            return 0;
        });
        if (!out.stopped) {
            FUZZ_CHECK(opens_with_hash(text), fuzz::shown(text));
            return 0;
        }
        FUZZ_CHECK(out.err.find("expect_b") != std::string::npos, out.err);
        // The line may hold a token: the stop names it by number, never by its text.
        FUZZ_CHECK(out.err.find("[line_no: ") != std::string::npos, out.err);
        FUZZ_CHECK(out.err.find("[line: ") == std::string::npos, out.err);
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
