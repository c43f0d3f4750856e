#pragma once
// The visor's own settings, taken from its environment once, at start, and checked then. A
// setting that can never work is told on one console line and its feature is off; none stops
// the visor. HOME, PATH, SSL_CERT_FILE and the service manager's variables are the host's: the
// visor follows them as every program does (and hands them to the node), so they are not here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "release_check.hpp"

namespace base {

inline constexpr std::string_view k_chat_url_env = "QV_VISOR_CHAT_URL";
inline constexpr std::string_view k_ip_echo_url_env = "QV_VISOR_IP_ECHO_URL";
inline constexpr std::string_view k_download_max_secs_env = "QV_VISOR_DOWNLOAD_MAX_SECS";
inline constexpr std::string_view k_build_max_bytes_env = "QV_VISOR_BUILD_MAX_BYTES";
inline constexpr std::string_view k_stop_grace_secs_env = "QV_VISOR_STOP_GRACE_SECS";
inline constexpr std::string_view k_metrics_file_env = "QV_VISOR_METRICS_FILE";

inline constexpr std::string_view k_default_chat_url = "https://slack.com";
inline constexpr std::string_view k_default_ip_echo_url = "https://api.ipify.org";
inline constexpr double k_default_download_max_secs = 1800.0;
inline constexpr std::uint64_t k_default_build_max_bytes = std::uint64_t{2} << 30;
inline constexpr double k_default_stop_grace_secs = 30.0;

struct Settings {
    // Nothing: the URL can never be posted to, and no alert is sent.
    std::optional<std::string> chat_url = std::string(k_default_chat_url);
    // Nothing: the public address is "N/A" without asking.
    std::optional<std::string> ip_echo_url = std::string(k_default_ip_echo_url);
    // An error refuses every update with its text until the setting is mended.
    Result<ReleasePolicy> release = ReleasePolicy{};
    double download_max_secs = k_default_download_max_secs;
    std::uint64_t build_max_bytes = k_default_build_max_bytes;
    double stop_grace_secs = k_default_stop_grace_secs;
    // Empty: no metrics file is written.
    std::string metrics_file;
};

// A setting that was set but cannot work as it stands, and why.
struct SettingWarning {
    std::string name;
    std::string reason;
    bool operator==(const SettingWarning&) const = default;
};

// The settings from `lookup` (a variable's value, nullptr when it is not set; an empty value
// counts as not set), each checked; what cannot work is added to `warnings`.
using SettingLookup = std::function<const char*(const char* name)>;
Settings read_settings(const SettingLookup& lookup, std::vector<SettingWarning>& warnings);

// The record of this process's environment, read on first use and never again; the visor
// uses it first at start-up, which is where its warnings are told.
const Settings& settings();

}  // namespace base
