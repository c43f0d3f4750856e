#pragma once
// "visor.json" next to the executable, and the node's argument list.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "failure.hpp"
#include "qv_chain.hpp"

namespace net_utils {

using base::QvChain;

struct VisorConfig {
    QvChain chain = QvChain::Local;
};

void from_json(const nlohmann::ordered_json& j, VisorConfig& config);

// The directory of the running executable (links resolved) + "/" + name.
std::string exe_dir_file(std::string_view name);

// "visor.json" as read from `fln`: a second "chain" is an error, repeats of other keys are not.
base::Result<VisorConfig> visor_config_result(std::string_view fln);
// Loads exe_dir_file("visor.json"); any failure is fatal.
VisorConfig load_visor_config();

std::vector<std::string> node_args(QvChain chain, const NodeCommand& command);

}  // namespace net_utils
