/*
 * Turns api_secrets.json into an `ApiSecrets` record and keeps it for the life of the process.
 * Keys this program uses are read strictly, and a wrong type rejects the whole file. Keys it only
 * carries are read leniently, and a bad value just leaves that entry empty. `api_secrets` loads
 * the file on first use and falls back to an empty record on any failure. It warns only when
 * something exists at the path, and the warning and `diag` report a key as present or absent,
 * never its value.
 */
#include "secrets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "dirs.hpp"
#include "fu.hpp"
#include "lu.hpp"

namespace base {

namespace {

using Json = nlohmann::ordered_json;

// A key this program uses: a value of the wrong type makes the file unreadable, and the
// failure names the key, never the value.
template <class T>
void read_optional(const Json& j, const char* key, std::optional<T>& out) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    try {
        // Only the library's own conversion errors are caught here. They are rethrown with the key
        // name and the JSON type name, e.g. "slack_key": 5 gives "key `slack_key`: expected a
        // text, found number".
        out = it->template get<T>();
    } catch (const Json::exception&) {
        throw std::invalid_argument(
            fmt::format("key `{}`: expected a text, found {}", key, it->type_name()));
    }
}

// A key this program carries but never uses: whatever its value, the record still reads; a
// value of an unexpected shape is an absent entry.
template <class T>
void read_past(const Json& j, const char* key, std::optional<T>& out) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    try {
        out = it->template get<T>();
    } catch (const std::exception&) {
        // Resetting keeps a half-converted value from surviving, so the entry is plainly empty.
        out.reset();
    }
}

OnchainSchema schema_from_json(const Json& j) {
    // These compare the JSON value with a JSON string, so "v2" or the number 2 fall through to the
    // throw.
    if (j == "V2") return OnchainSchema::V2;
    if (j == "V3") return OnchainSchema::V3;
    throw Json::other_error::create(501, "onchain_schema version must be \"V2\" or \"V3\"", &j);
}

void read_onchain_schema(const Json& j,
                         std::optional<std::vector<std::pair<esy::Sym, OnchainSchema>>>& out) {
    const auto it = j.find("onchain_schema");
    // A value that is not an object is treated as absent rather than as an error.
    if (it == j.end() || it->is_null() || !it->is_object()) return;
    std::vector<std::pair<esy::Sym, OnchainSchema>> entries;
    try {
        for (const auto& [sym_text, version] : it->items()) {
            // Each key text goes through `esy::Sym`'s own JSON conversion. The `ordered_json`
            // items keep file order, which the field promises.
            entries.emplace_back(Json(sym_text).get<esy::Sym>(), schema_from_json(version));
        }
    } catch (const std::exception&) {
        // One bad symbol or version drops the whole mapping: {"BTC,USDT": "V2", "X": "V4"} leaves
        // `onchain_schema` absent, not half filled.
        return;
    }
    out = std::move(entries);
}

template <class T>
std::string presence(const char* key, const std::optional<T>& value) {
    return fmt::format("{}: {}", key, value ? "present" : "absent");
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, ApiSecrets& secrets) {
    // A non-object root is the one shape error that rejects the file before any key is looked at.
    if (!j.is_object()) throw Json::type_error::create(302, "api_secrets must be an object", &j);
    ApiSecrets out;
    read_optional(j, "slack_key", out.slack_key);
    read_optional(j, "mainnet_slack_channel", out.mainnet_slack_channel);
    read_optional(j, "testnet_slack_channel", out.testnet_slack_channel);
    read_optional(j, "sandbox_slack_channel", out.sandbox_slack_channel);
    read_optional(j, "visor_remote", out.visor_remote);
    read_past(j, "pager_duty_key", out.pager_duty_key);
    read_past(j, "eth_chain_to_rpc_provider_to_keys", out.eth_chain_to_rpc_provider_to_keys);
    read_past(j, "chain_to_etherscan_ws_urls", out.chain_to_etherscan_ws_urls);
    read_past(j, "etherscan_keys", out.etherscan_keys);
    read_past(j, "ip_endpoint", out.ip_endpoint);
    read_past(j, "ip_main_key", out.ip_main_key);
    read_past(j, "ip_backup_keys", out.ip_backup_keys);
    read_past(j, "ip_info_main_key", out.ip_info_main_key);
    read_past(j, "ip_info_backup_keys", out.ip_info_backup_keys);
    read_past(j, "zip_and_upload_skip_cp", out.zip_and_upload_skip_cp);
    read_onchain_schema(j, out.onchain_schema);
    read_past(j, "internal_ips", out.internal_ips);
    read_past(j, "s3_bucket", out.s3_bucket);
    read_past(j, "s3_daily_prefix", out.s3_daily_prefix);
    read_past(j, "b_keys", out.b_keys);
    read_past(j, "risk_url", out.risk_url);
    read_past(j, "risk_key", out.risk_key);
    // Everything is built in a local record and moved in at the end, so a throw from a strict key
    // leaves `secrets` unchanged.
    secrets = std::move(out);
}

std::string ApiSecrets::diag() const {
    const std::vector<std::string> fields{
        presence("slack_key", slack_key),
        presence("mainnet_slack_channel", mainnet_slack_channel),
        presence("testnet_slack_channel", testnet_slack_channel),
        presence("sandbox_slack_channel", sandbox_slack_channel),
        presence("visor_remote", visor_remote),
        presence("pager_duty_key", pager_duty_key),
        presence("eth_chain_to_rpc_provider_to_keys", eth_chain_to_rpc_provider_to_keys),
        presence("chain_to_etherscan_ws_urls", chain_to_etherscan_ws_urls),
        presence("etherscan_keys", etherscan_keys),
        presence("ip_endpoint", ip_endpoint),
        presence("ip_main_key", ip_main_key),
        presence("ip_backup_keys", ip_backup_keys),
        presence("ip_info_main_key", ip_info_main_key),
        presence("ip_info_backup_keys", ip_info_backup_keys),
        presence("zip_and_upload_skip_cp", zip_and_upload_skip_cp),
        presence("onchain_schema", onchain_schema),
        presence("internal_ips", internal_ips),
        presence("s3_bucket", s3_bucket),
        presence("s3_daily_prefix", s3_daily_prefix),
        presence("b_keys", b_keys),
        presence("risk_url", risk_url),
        presence("risk_key", risk_key),
    };
    return "ApiSecrets { " + join(fields, ", ") + " }";
}

std::string secrets_unreadable_reason(std::string_view error) {
    std::string_view reason = error;
    // Example: with the prefix "cmd @@ ", the error "cmd @@ key `slack_key`: ...\n" becomes "key
    // `slack_key`: ...". Text without that prefix is kept whole, minus its trailing newlines.
    const std::string prefix = short_cmd() + " @@ ";
    if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
    while (reason.ends_with('\n')) reason.remove_suffix(1);
    return std::string(reason);
}

const ApiSecrets& api_secrets() {
    // A function-local static is initialised once, and a concurrent first call waits for it, so
    // the file is read once per process.
    static const ApiSecrets secrets = [] {
        const std::string fln = pelt_dir() + "/api_secrets.json";
        auto loaded = fu::loadp_result<ApiSecrets>(fln);
        if (loaded) return std::move(*loaded);
        // No file is a host without chat settings; anything else at that name (a dangling link
        // too) is an operator's mistake that would otherwise silence every alert.
        struct stat st {};
        // lstat does not follow links, so a dangling link still counts as existing. A failure
        // other than ENOENT, such as EACCES on a parent directory, also leads to the warning.
        if (::lstat(fln.c_str(), &st) == 0 || errno != ENOENT) {
            const std::string reason = secrets_unreadable_reason(loaded.error().msg);
            lu::warn(
                "api_secrets.json cannot be read: its settings are ignored (no chat alerts, "
                "the built-in binary server)",
                {named("fln", fln), named("reason", reason)});
        }
        return ApiSecrets{};
    }();
    return secrets;
}

}  // namespace base
