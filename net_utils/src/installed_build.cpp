/*
 * Reads, checks and writes the record that sits beside the node binary and names its installed
 * build. load_installed hashes the binary first, then reads the record, parses it with
 * parse_installed_build and passes both to judge_installed_build, which keeps the index only when
 * the digests match. record_installed_build writes the record with render_installed_build.
 * next_node_action turns the loop's view of the node into install, restart or wait.
 */
#include "installed_build.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "diag.hpp"
#include "fu.hpp"
#include "io.hpp"
#include "lu.hpp"
#include "release_check.hpp"

namespace net_utils {

namespace {

// Upper-case digits fail, so judge_installed_build can compare digests as plain text with no case
// folding.
bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string installed_build_fln(std::string_view binary_path) {
    return std::string(binary_path) + ".build";
}

std::string render_installed_build(const InstalledBuild& build) {
    // ordered_json keeps "index" before "sha256", so the same build always renders to the same
    // bytes.
    nlohmann::ordered_json doc;
    doc["index"] = build.index;
    doc["sha256"] = build.sha256;
    return doc.dump(2) + "\n";
}

base::Result<InstalledBuild> parse_installed_build(std::string_view bytes) {
    // Oversized input is refused before it ever reaches the JSON parser.
    if (bytes.size() > k_installed_build_cap)
        return base::err(fmt::format("more than {} bytes", k_installed_build_cap));
    // With exceptions off, malformed bytes yield a discarded value instead of a throw.
    const auto doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) return base::err("not JSON");
    if (!doc.is_object()) return base::err("not a JSON object");
    const auto index = doc.find("index");
    // A negative or fractional index such as -1 or 1.5 is not an unsigned number and is refused.
    if (index == doc.end() || !index->is_number_unsigned())
        return base::err("no unsigned integer \"index\"");
    const auto sha = doc.find("sha256");
    if (sha == doc.end() || !sha->is_string()) return base::err("no text \"sha256\"");
    const std::string& digest = sha->get_ref<const std::string&>();
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_lower_hex))
        return base::err("\"sha256\" is not 64 lower-case hex digits");
    return InstalledBuild{index->get<std::uint64_t>(), digest};
}

base::Result<std::uint64_t> judge_installed_build(const base::Result<InstalledBuild>& record,
                                                  const std::optional<std::string>& binary_sha256) {
    // A read or parse error passes through unchanged, so the warning says why the bytes were no
    // record.
    if (!record) return std::unexpected(record.error());
    if (!binary_sha256) return base::err("the binary cannot be read");
    if (record->sha256 != *binary_sha256)
        return base::err(
            fmt::format("the binary is not build {}: its sha256 differs", record->index));
    return record->index;
}

Installed load_installed(const std::string& binary_path) {
    Installed installed;
    struct stat st {};
    // With no binary, sha256 stays empty and any record present is judged "the binary cannot be
    // read".
    const bool binary_there = ::stat(binary_path.c_str(), &st) == 0;
    std::optional<std::string> hash_error;
    if (binary_there) {
        if (auto sha = base::sha256_file(binary_path))
            installed.sha256 = std::move(*sha);
        else
            hash_error = sha.error().msg;
    }
    const std::string fln = installed_build_fln(binary_path);
    // Only a path that is wholly absent counts as no record; a dangling link or an lstat failure
    // goes on to the read and ends in a warning.
    if (::lstat(fln.c_str(), &st) != 0 && errno == ENOENT) return installed;
    const auto bytes = base::read_regular_file(fln, k_installed_build_cap);
    const base::Result<InstalledBuild> record =
        bytes ? parse_installed_build(*bytes) : std::unexpected(bytes.error());
    const auto index = judge_installed_build(record, installed.sha256);
    if (index) {
        installed.index = *index;
        return installed;
    }
    std::vector<std::string> named{base::named("path", fln),
                                   base::named("reason", index.error().msg)};
    if (installed.sha256) named.push_back(fmt::format("[sha256: {}]", *installed.sha256));
    if (hash_error) named.push_back(base::named("error", *hash_error));
    // The build is then unknown: the server is asked, and the newest build fetched and checked.
    base::lu::warn("installed build record discarded", named);
    return installed;
}

base::Result<void> record_installed_build(const std::string& binary_path,
                                          const InstalledBuild& build) {
    return base::fu::write_atomically(installed_build_fln(binary_path),
                                      render_installed_build(build),
                                      {.mode = std::nullopt, .durable = true});
}

NodeAction next_node_action(const NodeSituation& s) {
    NodeAction action;
    // A staged build wins over health: it is installed and the node restarted. An unhealthy node
    // with no binary waits, and a healthy unstaged one gets no action.
    if (s.staged) {
        action.install = true;
        action.restart = true;
    } else if (s.unhealthy) {
        action.wait = !s.binary_exists;
        action.restart = s.binary_exists;
    }
    return action;
}

}  // namespace net_utils
