/*
 * Decides whether a fetched build may be staged. check_published fetches the ".sha256" file
 * published beside the build URL, and the ".sig" file too when the release policy names a key. It
 * hands both to check_release and returns the parsed digest when a checksum was published.
 * check_build then requires a regular, non-empty file, adds the execute bits, and runs
 * version_gate. Each kind of failure is counted in the metrics under its own kind.
 */
#include "build_check.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "child.hpp"
#include "curl.hpp"
#include "io.hpp"
#include "metrics.hpp"
#include "release_check.hpp"
#include "settings.hpp"

namespace net_utils {

base::Result<std::optional<std::string>> check_published(const std::string& url,
                                                         const std::string& path) {
    const auto& policy = base::settings().release;
    // The release settings are a Result; when they failed to load, their error fails the check.
    if (!policy) base::metrics::update_failed(base::metrics::UpdateFailure::Checksum);
    if (!policy) return std::unexpected(policy.error());
    const auto sum = curl_published(url + ".sha256", "checksum");
    if (!sum) base::metrics::update_failed(base::metrics::UpdateFailure::Checksum);
    if (!sum) return std::unexpected(sum.error());
    std::optional<std::string> signature;
    if (policy->key_path) {
        auto sig = curl_published(url + ".sig", "signature");
        if (!sig) base::metrics::update_failed(base::metrics::UpdateFailure::Signature);
        if (!sig) return std::unexpected(sig.error());
        signature = std::move(*sig);
    }
    if (auto checked = base::check_release(path, *sum, signature, *policy); !checked)
        return std::unexpected(checked.error());
    // No checksum was published: the empty optional tells the caller to hash the file itself.
    if (!*sum) return std::optional<std::string>();
    return base::parse_sha256sum(**sum);
}

base::Result<void> check_build(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return base::err("the download left no file: " + base::os_error(errno));
    if (!S_ISREG(st.st_mode)) return base::err("the download is not a regular file");
    if (st.st_size == 0) return base::err("the download is empty");
    // Keeps the permission bits already set (07777 masks off the file type) and adds execute for
    // everyone: 0644 becomes 0755.
    if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0)
        return base::err("chmod +x: " + base::os_error(errno));
    return version_gate(path);
}

}  // namespace net_utils
