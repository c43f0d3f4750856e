#pragma once
// The visor's command line.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace net_utils {

enum class ReplicaCmdsStyle { Actions, ActionsAndResponses, RecentActions };

std::string_view to_text(ReplicaCmdsStyle style);

struct NodeRunFlags {
    bool write_trades = false;
    bool write_order_statuses = false;
    bool serve_eth_rpc = false;
    ReplicaCmdsStyle replica_cmds_style = ReplicaCmdsStyle::Actions;
    bool operator==(const NodeRunFlags&) const = default;
};

struct RunNonValidator {
    NodeRunFlags flags;
    bool operator==(const RunNonValidator&) const = default;
};
struct RunValidator {
    NodeRunFlags flags;
    bool operator==(const RunValidator&) const = default;
};
using NodeCommand = std::variant<RunNonValidator, RunValidator>;

const NodeRunFlags& flags_of(const NodeCommand& command);

struct VisorArgs {
    bool skip_download = false;
    NodeCommand command;
    bool operator==(const VisorArgs&) const = default;
};

// Either the parsed record, or the exit status and the texts to print before ending.
struct ParseOutcome {
    std::variant<VisorArgs, int> result;
    std::string out;
    std::string err;
};

// Pure parse: nothing is printed and nothing ends here.
ParseOutcome parse_args(const std::vector<std::string>& argv);

// Parses the process arguments; help, version and argument errors end the process here.
VisorArgs parse_args_or_exit(int argc, char** argv);

}  // namespace net_utils
