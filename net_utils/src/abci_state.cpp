/*
 * Reads and writes the visor's ABCI state record. from_json accepts either an object with named
 * fields or a four-element array in declaration order; it checks that heights are non-negative
 * 64-bit integers and that the consensus time is an ISO string with no zone. to_json always writes
 * the object form. read_abci_state loads the file under a size cap, then parses and converts it,
 * and returns nullopt on any failure. remove_stale_abci_state deletes a leftover state file or
 * link.
 */
#include "abci_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "dirs.hpp"
#include "fu.hpp"
#include "io.hpp"
#include "log/handle.hpp"

namespace net_utils {

namespace {

using Json = nlohmann::ordered_json;

// The loader shows the text as it is, without the JSON library's error-code prefix.
// The JSON reader turns -1 or 4.5 into an unsigned when asked, so the number's kind decides.
std::uint64_t height_of(const Json& v, std::string_view field) {
    // For example, -1 and 4.5 are not unsigned and not non-negative integers, so they fall through
    // to the rejection with their dumped text.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A signed encoding may carry a non-negative value: MessagePack's int formats, JSON's "-0".
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
    base::fu::reject(
        fmt::format("invalid value for `{}`: {}, expected a non-negative integer fitting "
                    "64 bits",
                    field, v.dump()));
}

std::optional<std::uint64_t> optional_height_of(const Json& v, std::string_view field) {
    // In the array form, null means no freeze is scheduled. In the object form the key may also be
    // left out, which leaves the field at its default.
    if (v.is_null()) return std::nullopt;
    return height_of(v, field);
}

base::Time time_of(const Json& v, std::string_view field) {
    if (v.is_string()) {
        if (const auto t = base::Time::parse_iso(v.get_ref<const std::string&>())) return *t;
    }
    base::fu::reject(
        fmt::format("invalid value for `{}`: {}, expected a date and time "
                    "YYYY-MM-DDTHH:MM:SS[.fraction] without zone",
                    field, v.dump()));
}

// A field that is present but null passes this check and is then rejected by height_of or time_of.
const Json& required(const Json& obj, std::string_view field) {
    const auto it = obj.find(field);
    if (it == obj.end()) base::fu::reject(fmt::format("missing field `{}`", field));
    return *it;
}

}  // namespace

void from_json(const Json& j, VisorAbciState& state) {
    // The record is filled in a local copy and assigned only at the end, so a rejected document
    // leaves the caller's state untouched.
    VisorAbciState out;
    if (j.is_object()) {
        out.initial_height = height_of(required(j, "initial_height"), "initial_height");
        out.height = height_of(required(j, "height"), "height");
        // Keys other than the four fields are never looked at in the object form.
        if (const auto it = j.find("scheduled_freeze_height"); it != j.end())
            out.scheduled_freeze_height = optional_height_of(*it, "scheduled_freeze_height");
        out.consensus_time = time_of(required(j, "consensus_time"), "consensus_time");
    } else if (j.is_array()) {
        // The four fields in declaration order, nothing left out and nothing added.
        if (j.size() != 4)
            base::fu::reject(
                fmt::format("invalid length {}, expected an array of 4 values", j.size()));
        out.initial_height = height_of(j[0], "initial_height");
        out.height = height_of(j[1], "height");
        out.scheduled_freeze_height = optional_height_of(j[2], "scheduled_freeze_height");
        out.consensus_time = time_of(j[3], "consensus_time");
    } else {
        base::fu::reject(
            fmt::format("invalid type: {}, expected struct VisorAbciState", j.type_name()));
    }
    state = out;
}

// Every key is written, with null for a missing freeze height. The time is written in its ISO
// form, which time_of reads back.
void to_json(Json& j, const VisorAbciState& state) {
    j = Json::object();
    j["initial_height"] = state.initial_height;
    j["height"] = state.height;
    j["scheduled_freeze_height"] =
        state.scheduled_freeze_height ? Json(*state.scheduled_freeze_height) : Json(nullptr);
    j["consensus_time"] = state.consensus_time.iso();
}

std::string data_fln(std::string_view name) {
    // Only "abci_state" gets ".rmp"; every other name, "visor_abci_state" included, gets ".json".
    const std::string_view ext = name == "abci_state" ? "rmp" : "json";
    return fmt::format("{}/zentrovault_data/{}.{}", base::pelt_dir(), name, ext);
}

std::optional<VisorAbciState> read_abci_state() {
    const std::string path = data_fln("visor_abci_state");
    // A missing, unreadable or oversized file gives nullopt before any parsing takes place.
    const auto bytes = base::read_regular_file(path, abci_state_max_bytes);
    if (!bytes) return std::nullopt;
    // A half-written or malformed file only means no news from the node this time.
    const auto doc = base::fu::parse_document(*bytes, path);
    if (!doc) return std::nullopt;
    VisorAbciState state;
    try {
        state = doc->get<VisorAbciState>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Reached only after a successful read and conversion.
    base::log::upkeep();
    return state;
}

base::Result<StaleAbciState> remove_stale_abci_state() {
    const std::string path = data_fln("visor_abci_state");
    struct stat st {};
    // lstat examines a symbolic link itself rather than its target. Directories and other special
    // files are reported as kept and left in place.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return StaleAbciState::absent;
        return base::err(fmt::format("lstat {}: {}", path, base::errno_text(errno)));
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return StaleAbciState::kept;
    // unlink removes a link, not its target. A file that disappears between lstat and unlink still
    // counts as removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return StaleAbciState::removed;
    return base::err(fmt::format("unlink {}: {}", path, base::errno_text(errno)));
}

}  // namespace net_utils
