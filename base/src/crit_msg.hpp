#pragma once
// Critical messages: printed and posted to the chat channel on production chains, at most one
// every 300 seconds, unless the operator's ignore list matches.

#include <source_location>
#include <string_view>

#include "qv_chain.hpp"

namespace base {

// Production mode for every chain but Local; labels alerts with the host's addresses.
void set_up(QvChain chain, std::string_view name);

// Never fails and never waits for the chat service. `file` is the source path as built.
void crit_msg(std::string_view msg, std::string_view file, unsigned line);

}  // namespace base
