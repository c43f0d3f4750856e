#pragma once
// Putting a checked build in place of the installed binary.

#include <cstdint>
#include <optional>
#include <string>

#include "failure.hpp"

namespace net_utils {

// A build fetched and checked beside the installed binary, not yet installed.
struct StagedBuild {
    std::uint64_t index = 0;
    std::string path;
    std::string sha256;
};

// Moves a staged build over the installed binary in one rename, keeping the build it replaces
// as "qv-node.prev" unless both are the same bytes (`installed_sha256`: the installed binary's
// digest when known), and records the build as installed. An error leaves the installed binary
// as it was.
base::Result<void> install_binary(const StagedBuild& build,
                                  const std::optional<std::string>& installed_sha256);

}  // namespace net_utils
