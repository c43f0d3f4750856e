#include "line_count.hpp"

#include <string>

#include "c.hpp"
#include "fu.hpp"
#include "shell.hpp"
#include "upkeep.hpp"

namespace base::fu {

Result<std::uint64_t> file_n_lines(std::string_view path) {
    const std::string fln(path);
    if (fln.ends_with(".lz4")) {
        const BuildMode& mode = build_mode();
        if ((mode.mode == 1 || mode.mode == 2) && mode.not_scratch) {
            upkeep();
        } else {
            throw_msg("calling file_n_lines on a zipped file", fln);
        }
    }
    auto out = Shell::from_args({"wc", "-l", "--", fln}).output();
    if (!out) return std::unexpected(std::move(out.error()));
    return wc_count(*out, fln);
}

}  // namespace base::fu
