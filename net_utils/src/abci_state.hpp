#pragma once
// The node state file: written by the node, only read by the visor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Absent when the file is missing or does not load; never fails.
std::optional<VisorAbciState> read_abci_state();

}  // namespace net_utils
