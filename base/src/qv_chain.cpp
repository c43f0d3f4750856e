/*
 * Maps each QvChain to its name and back through one table, so both directions agree; an unknown
 * name parses to nothing.
 */
#include "qv_chain.hpp"

namespace base {

namespace {
constexpr std::pair<QvChain, std::string_view> k_chains[] = {
    {QvChain::Local, "Local"},
    {QvChain::Sandbox, "Sandbox"},
    {QvChain::Testnet, "Testnet"},
    {QvChain::Mainnet, "Mainnet"},
};
}  // namespace

std::string_view to_text(QvChain chain) {
    for (const auto& [c, t] : k_chains)
        if (c == chain) return t;
    // Reached only for a value outside the four listed.
    return "Local";
}

std::optional<QvChain> parse_qv_chain(std::string_view text) {
    for (const auto& [c, t] : k_chains)
        if (t == text) return c;
    return std::nullopt;
}

}  // namespace base
