#pragma once
// The chain a node serves.

#include <optional>
#include <string_view>

namespace base {

enum class QvChain { Local, Sandbox, Testnet, Mainnet };

std::string_view to_text(QvChain chain);
std::optional<QvChain> parse_qv_chain(std::string_view text);

}  // namespace base
