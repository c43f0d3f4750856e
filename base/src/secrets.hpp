#pragma once
// The host's secrets record, pelt_dir + "/api_secrets.json", loaded once per process.

#include <optional>
#include <string>

namespace base {

struct ApiSecrets {
    std::optional<std::string> slack_key;
    std::optional<std::string> mainnet_slack_channel;
    std::optional<std::string> testnet_slack_channel;
    std::optional<std::string> sandbox_slack_channel;
    std::optional<std::string> visor_remote;
    // The remaining keys of the file are read and kept by the implementation.
};

// Loaded on first use; any read error gives an empty record.
const ApiSecrets& api_secrets();

}  // namespace base
