#pragma once
// Critical messages: printed and posted to the chat channel on production chains, at most one
// every 300 seconds, unless the operator's ignore list matches.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "failure.hpp"
#include "qv_chain.hpp"
#include "secrets.hpp"
#include "time.hpp"

namespace base {

// Production mode for every chain but Local; labels alerts with the host's addresses.
void set_up(QvChain chain, std::string_view name);

// Never fails and never waits for the chat service. `file` is the source path as built.
void crit_msg(std::string_view msg, std::string_view file, unsigned line);

// One entry of the operator's ignore list: while `until` lies ahead of a message, a message
// that contains every one of `required_matches` is dropped.
struct CritIgnore {
    std::vector<std::string> required_matches;
    Time until;
};

template <class Json>
void to_json(Json& j, const CritIgnore& ignore) {
    j = Json::object();
    j["required_matches"] = ignore.required_matches;
    j["until"] = ignore.until.iso();
}

template <class Json>
void from_json(const Json& j, CritIgnore& ignore) {
    ignore.required_matches = j.at("required_matches").template get<std::vector<std::string>>();
    const auto text = j.at("until").template get<std::string>();
    const auto until = Time::parse_iso(text);
    if (!until) throw std::invalid_argument(fmt::format("until: not a time: {:?}", text));
    ignore.until = *until;
}

namespace crit {

inline constexpr double default_min_alert_interval = 300.0;
inline constexpr std::string_view non_production_label = "N/A (non-production)";
inline constexpr std::string_view local_ip_cmd = "hostname -I | awk '{print $1}'";

// pelt_dir + "/file_mod_time_tracker/crit_msg_ignore.json"
std::string ignore_fln();

// Whether an active entry of the list matches the message text at time `now`.
bool is_ignored(const std::vector<CritIgnore>& ignores, std::string_view text, Time now);

// A point on the visor's own timeline (the monotonic clock), which a wall-clock step never moves.
using Mono = std::chrono::steady_clock::time_point;

// Whether a message at `now` may be alerted after the previous alert at `last_alert`: only
// when strictly more than `min_alert_interval` seconds have passed.
bool alert_allowed(std::optional<Mono> last_alert, Mono now, double min_alert_interval);

// The part of a source path after the last "/code", the whole path without one.
std::string_view code_relative(std::string_view file);

// "<file>:<line> <now> label=<label>: <msg>"
std::string alert_text(std::string_view file, unsigned line, Time now, std::string_view label,
                       std::string_view msg);

// "<name> chain=<chain> ips=[<local> <public>]"
std::string host_label(std::string_view name, QvChain chain, std::string_view local_ip,
                       std::string_view public_ip);

// The chat channel configured for a chain; nothing for Local or an absent key.
std::optional<std::string> chain_channel(const ApiSecrets& secrets, QvChain chain);

// The bounded curl command that asks the echo service for this host's public address; an HTTP
// error is a failed command.
std::string public_ip_cmd(std::string_view echo_url);
// The address an address command printed, when it is one IPv4 or IPv6 address; else "N/A".
std::string address_or_na(std::string_view printed);

// When the last alert was raised, surviving a reload and a restart of the visor, so that a visor
// in a crash loop cannot flood the channel: pelt_dir +
// "/file_mod_time_tracker/crit_msg_last_alert.json".
std::string last_alert_fln();
// The record's bytes: the boot it was written in (the monotonic clock restarts with each) and the
// alert's point on the monotonic clock.
std::string render_last_alert(std::string_view boot_id, Mono at);
// The alert time a record proves, or why it proves none: not a record, another boot, or a time
// still ahead of `now`.
Result<Mono> judge_last_alert(std::string_view bytes, std::string_view boot_id, Mono now);
// This boot's identity (/proc/sys/kernel/random/boot_id); empty when it cannot be read.
std::string boot_id();
// The last alert of this process, or of an earlier visor whose record held.
std::optional<Mono> last_alert();
// An alert an earlier image of this process raised; the later of the two counts.
void restore_last_alert(Mono at);

}  // namespace crit

}  // namespace base
