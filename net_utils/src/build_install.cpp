#include "build_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "installed_build.hpp"
#include "io.hpp"
#include "lu.hpp"
#include "release_check.hpp"
#include "visor_config.hpp"

namespace net_utils {

base::Result<void> install_binary(const StagedBuild& build,
                                  const std::optional<std::string>& installed_sha256) {
    const std::string install_path = exe_dir_file("qv-node");
    // The build in use stays at hand for a rollback by hand; a link, so that there is never a
    // moment without a qv-node. The same bytes again would only push the previous build out.
    const std::string prev_path = install_path + ".prev";
    struct stat st {};
    const bool installed = ::stat(install_path.c_str(), &st) == 0;
    std::optional<std::string> digest = installed_sha256;
    if (installed && !digest)
        if (auto hashed = base::sha256_file(install_path)) digest = std::move(*hashed);
    if (installed && digest != build.sha256) {
        std::remove(prev_path.c_str());
        if (::link(install_path.c_str(), prev_path.c_str()) != 0)
            base::lu::warn(
                "could not keep the previous build",
                {base::named("path", prev_path), base::named("error", base::os_error(errno))});
    }
    if (std::rename(build.path.c_str(), install_path.c_str()) != 0) {
        const std::string error = base::os_error(errno);
        std::remove(build.path.c_str());
        return base::err(fmt::format("could not install qv-node build {}: {}", build.index, error));
    }
    // Without the record the next start does not know the build and fetches it again.
    if (const auto recorded = record_installed_build(install_path, {build.index, build.sha256});
        !recorded)
        base::lu::warn(
            "could not record the installed build",
            {base::named("index", build.index), base::named("error", recorded.error().msg)});
    return {};
}

}  // namespace net_utils
