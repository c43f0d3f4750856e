#include "visor_config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "dirs.hpp"
#include "failure.hpp"
#include "fu.hpp"

namespace net_utils {

namespace {

using Json = nlohmann::ordered_json;

// The loader shows the text as it is, without the JSON library's error-code prefix.
// The running executable as the kernel knows it, every link resolved.
std::string exe_path() {
    const auto& path = base::exe_path();
    if (!path) {
        throw_msg("could not read the path of the running executable from /proc/self/exe",
                  path.error().msg);
    }
    const std::string& exe = *path;
    expect_b(base::valid_utf8(exe), exe);
    return exe;
}

}  // namespace

void from_json(const Json& j, VisorConfig& config) {
    if (!j.is_object())
        base::fu::reject(
            fmt::format("invalid type: {}, expected struct VisorConfig", j.type_name()));
    const auto it = j.find("chain");
    if (it == j.end()) base::fu::reject("missing field `chain`");
    if (!it->is_string())
        base::fu::reject(fmt::format("invalid type: {}, expected a chain name", it->dump()));
    const auto& name = it->get_ref<const std::string&>();
    const auto chain = base::parse_qv_chain(name);
    if (!chain)
        base::fu::reject(
            fmt::format("unknown variant `{}`, expected one of `Local`, `Sandbox`, "
                        "`Testnet`, `Mainnet`",
                        name));
    config.chain = *chain;
}

std::string exe_dir_file(std::string_view name) {
    return base::fu::dirname(exe_path()) + "/" + std::string(name);
}

base::Result<VisorConfig> visor_config_result(std::string_view fln) {
    // Operators keep notes and old values beside the chain; only the chain itself must be said
    // once.
    static const std::vector<std::string> unique_keys{"chain"};
    // A one-key file, with room for an operator's notes.
    constexpr std::size_t max_bytes = 64 << 10;
    return base::fu::loadp_result<VisorConfig>(fln, &unique_keys, max_bytes);
}

VisorConfig load_visor_config() {
    const std::string fln = exe_dir_file("visor.json");
    return expect_r(visor_config_result(fln), fln);
}

std::vector<std::string> node_args(QvChain chain, const NodeCommand& command) {
    const NodeRunFlags& flags = flags_of(command);
    // The chain option goes before the subcommand; the replica style is always spelled out.
    std::vector<std::string> args{"--chain", std::string(base::to_text(chain))};
    args.emplace_back(std::holds_alternative<RunValidator>(command) ? "run-validator"
                                                                    : "run-non-validator");
    if (flags.write_trades) args.emplace_back("--write-trades");
    if (flags.write_order_statuses) args.emplace_back("--write-order-statuses");
    if (flags.serve_eth_rpc) args.emplace_back("--serve-eth-rpc");
    args.emplace_back("--replica-cmds-style");
    args.emplace_back(to_text(flags.replica_cmds_style));
    return args;
}

}  // namespace net_utils
