#pragma once
// The node state file: written by the node, only read by the visor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "failure.hpp"
#include "time.hpp"

namespace net_utils {

struct VisorAbciState {
    std::uint64_t initial_height = 0;
    std::uint64_t height = 0;
    std::optional<std::uint64_t> scheduled_freeze_height;
    base::Time consensus_time;
};

void from_json(const nlohmann::ordered_json& j, VisorAbciState& state);
void to_json(nlohmann::ordered_json& j, const VisorAbciState& state);

// pelt_dir + "/zentrovault_data/" + name + ".json" ("rmp" for the name abci_state).
std::string data_fln(std::string_view name);

// The node writes a few hundred bytes; a larger file is not a state the node wrote.
inline constexpr std::size_t abci_state_max_bytes = std::size_t{1024} * 1024;

// Absent when the file is missing, not a regular file, larger than abci_state_max_bytes or does
// not load; never fails, never blocks.
std::optional<VisorAbciState> read_abci_state();

// What start-up found at the node state file's path.
enum class StaleAbciState {
    absent,   // nothing there
    removed,  // a file or a symbolic link, removed
    kept,     // something else (a directory, a FIFO, a device): not the node's file, left alone
};
// Removes a node state file left by an earlier run, so that its consensus time is never taken
// for a fresh one. An error names the path and why the file could not be removed.
base::Result<StaleAbciState> remove_stale_abci_state();

}  // namespace net_utils
