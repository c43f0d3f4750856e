#pragma once
// The host's secrets record, pelt_dir + "/api_secrets.json", loaded once per process.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "esy/sym.hpp"

namespace base {

// Which table layout the on-chain reader uses for a symbol.
enum class OnchainSchema { V2, V3 };

struct ApiSecrets {
    std::optional<std::string> slack_key;
    std::optional<std::string> mainnet_slack_channel;
    std::optional<std::string> testnet_slack_channel;
    std::optional<std::string> sandbox_slack_channel;
    std::optional<std::string> visor_remote;

    // Kept so that a complete file reads; this program does not use them.
    std::optional<std::string> pager_duty_key;
    // chain -> provider -> keys
    std::optional<std::map<std::string, std::map<std::string, std::vector<std::string>>>>
        eth_chain_to_rpc_provider_to_keys;
    // chain -> websocket URLs
    std::optional<std::map<std::string, std::vector<std::string>>> chain_to_etherscan_ws_urls;
    std::optional<std::vector<std::string>> etherscan_keys;
    std::optional<std::string> ip_endpoint;
    std::optional<std::string> ip_main_key;
    std::optional<std::vector<std::string>> ip_backup_keys;
    std::optional<std::string> ip_info_main_key;
    std::optional<std::vector<std::string>> ip_info_backup_keys;
    std::optional<std::string> zip_and_upload_skip_cp;
    // An object from symbol text to schema version, in file order:
    // {"BTC,USDT": "V2", "ETH-USDTp,USDC": "V3"}.
    std::optional<std::vector<std::pair<esy::Sym, OnchainSchema>>> onchain_schema;
    std::optional<std::vector<std::string>> internal_ips;
    std::optional<std::string> s3_bucket;
    std::optional<std::string> s3_daily_prefix;
    // name -> key
    std::optional<std::map<std::string, std::string>> b_keys;
    std::optional<std::string> risk_url;
    std::optional<std::string> risk_key;

    // Every key as present or absent only: no value of this record is ever shown.
    std::string diag() const;
};

// Reads the record; a missing key or null is an absent entry. A value of the wrong type in a
// key this program uses makes the record unreadable; the keys it only carries are read past
// whatever their value, and keys it does not know are ignored.
void from_json(const nlohmann::ordered_json& j, ApiSecrets& secrets);

// Loaded on first use; any read error gives an empty record, and a file that exists but cannot
// be read is told in one WARN console line naming the file and the reason, never a value.
const ApiSecrets& api_secrets();

// The reason shown for an unreadable secrets file: the load error without the program's framing.
std::string secrets_unreadable_reason(std::string_view error);

}  // namespace base
