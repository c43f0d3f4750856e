#pragma once
// What makes a fetched build one worth installing: the checksum and signature the server
// publishes beside it, checked as the release policy asks, and a file that runs.

#include <optional>
#include <string>

#include "failure.hpp"

namespace net_utils {

// The checksum and signature the server publishes beside the build at `url`, fetched and
// checked against the file at `path` as the release policy asks; the digest when a checksum
// was checked.
base::Result<std::optional<std::string>> check_published(const std::string& url,
                                                         const std::string& path);

// A regular, non-empty file, made executable, that answers --version; the reason when not.
base::Result<void> check_build(const std::string& path);

}  // namespace net_utils
