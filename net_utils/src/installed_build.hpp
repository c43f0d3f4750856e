#pragma once
// Which build of qv-node is installed, remembered across restarts of the visor: its build index
// and the SHA-256 of its bytes, in a record beside the binary written at each install. The record
// is believed only while the binary's bytes still hash to it: a binary replaced by hand (a
// rollback, a copy from another host) or a crash between the install and the record leaves a
// record that no longer matches, which is discarded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace net_utils {

struct InstalledBuild {
    std::uint64_t index = 0;
    std::string sha256;  // 64 lower-case hex digits
    bool operator==(const InstalledBuild&) const = default;
};

// A record larger than this is not one.
inline constexpr std::size_t k_installed_build_cap = 4096;

// "<binary>.build": beside the binary, so that it travels with it.
std::string installed_build_fln(std::string_view binary_path);

// The record's bytes: {"index": N, "sha256": "..."} as pretty JSON.
std::string render_installed_build(const InstalledBuild& build);

// The record from its bytes; an error that says why they are none (not JSON, not an object, an
// index that is not an unsigned integer, a digest that is not 64 lower-case hex digits).
base::Result<InstalledBuild> parse_installed_build(std::string_view bytes);

// What start-up knows of the installed binary.
struct Installed {
    // The binary's digest; nothing when there is no binary or it cannot be read.
    std::optional<std::string> sha256;
    // The build index of a record that matches the binary.
    std::optional<std::uint64_t> index;
};

// The record's verdict against the binary's digest (nothing: no readable binary): the index to
// believe, or why the record is discarded.
base::Result<std::uint64_t> judge_installed_build(const base::Result<InstalledBuild>& record,
                                                  const std::optional<std::string>& binary_sha256);

// Hashes the binary and reads its record. A record that is there but cannot be read or does not
// match is discarded with one console line that says why; no record at all is no news.
Installed load_installed(const std::string& binary_path);

// Writes the record for the build now installed at `binary_path`, on disk before it returns.
base::Result<void> record_installed_build(const std::string& binary_path,
                                          const InstalledBuild& build);

// What the loop does with the node in one iteration.
struct NodeAction {
    bool wait = false;     // nothing to start yet: no binary, and no build fetched
    bool install = false;  // install the build fetched and checked
    bool restart = false;  // kill the node (if any) and start it again
    bool operator==(const NodeAction&) const = default;
};
struct NodeSituation {
    bool unhealthy = false;      // dead, stuck, starved, or never started
    bool binary_exists = false;  // a qv-node is installed
    bool staged = false;         // a newer build was fetched and checked
};
// A dead node is restarted at once, on the fetched build when there is one; a healthy node is
// stopped only once a newer build is fetched and checked.
NodeAction next_node_action(const NodeSituation& s);

}  // namespace net_utils
