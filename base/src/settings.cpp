/*
 * Reads the visor's environment settings into a `Settings` record, checking each one on its own. A
 * valid value replaces the default. An unusable one leaves the default in place, or clears the
 * URLs, and adds a warning naming the setting and why. `read_settings` takes the lookup as a
 * parameter and only collects warnings. `settings()` runs it once against the real environment and
 * logs each warning as a console line.
 */
#include "settings.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "diag.hpp"
#include "lu.hpp"
#include "slack_alert.hpp"

namespace base {

namespace {

// A whole number, optionally with a leading "+", as the limits have always been written.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    // Example: "+600" and "600" both give 600. Whatever `parse_decimal` rejects after the sign
    // gives no number.
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto value = parse_decimal<std::uint64_t>(text);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

Settings read_settings(const SettingLookup& lookup, std::vector<SettingWarning>& warnings) {
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
        const char* text = lookup(std::string(name).c_str());
        // An empty value counts as unset, so NAME= behaves like no NAME at all.
        if (text == nullptr || text[0] == '\0') return std::nullopt;
        return std::string(text);
    };
    const auto warn = [&](std::string_view name, std::string reason) {
        warnings.push_back({std::string(name), std::move(reason)});
    };
    Settings s;

    if (const auto url = value(k_chat_url_env)) {
        if (const auto ep = slack::parse_chat_url(*url); ep) {
            s.chat_url = *url;
        } else {
            // Clearing it explicitly means an invalid URL overrides any default the record has.
            s.chat_url = std::nullopt;
            warn(k_chat_url_env, ep.error().msg + "; no alert is posted");
        }
    }
    if (const auto url = value(k_ip_echo_url_env)) {
        // Only the scheme prefix is checked; the rest of the URL is taken as given.
        if (url->starts_with("http://") || url->starts_with("https://")) {
            s.ip_echo_url = *url;
        } else {
            s.ip_echo_url = std::nullopt;
            warn(k_ip_echo_url_env, fmt::format("{} is not an http:// or https:// URL; the public "
                                                "address is N/A",
                                                diag(cut_chars(*url, max_quoted_chars))));
        }
    }

    const auto require = value(k_require_checksum_env);
    const auto key = value(k_release_key_env);
    // An unset or empty variable reaches `release_policy_of` as null.
    s.release =
        release_policy_of(require ? require->c_str() : nullptr, key ? key->c_str() : nullptr);
    if (!s.release) {
        warn(k_require_checksum_env, s.release.error().msg + "; updates are refused");
    } else if (s.release->key_path) {
        // The key file is read again at each update, so one put in place later is obeyed then;
        // until then every update is refused by the signature check itself.
        if (const auto loaded = load_release_key(*s.release->key_path); !loaded)
            warn(k_release_key_env, loaded.error().msg + "; updates are refused");
    }

    if (const auto text = value(k_download_max_secs_env)) {
        const auto secs = whole_number(*text);
        // The range is 1 to 7 × 86400 = 604800 seconds. "0", "700000" or "abc" warn and keep the
        // default.
        if (secs && *secs > 0 && *secs <= std::uint64_t{7} * 86400)
            s.download_max_secs = static_cast<double>(*secs);
        else
            warn(k_download_max_secs_env,
                 fmt::format("{} is not a whole number of seconds from 1 to 604800; {} is used",
                             diag(cut_chars(*text, max_quoted_chars)),
                             shortest_decimal(k_default_download_max_secs)));
    }
    if (const auto text = value(k_build_max_bytes_env)) {
        const auto bytes = whole_number(*text);
        // Any positive value is accepted; zero or unparseable text keeps the default.
        if (bytes && *bytes > 0)
            s.build_max_bytes = *bytes;
        else
            warn(k_build_max_bytes_env,
                 fmt::format("{} is not a positive number of bytes; {} is used",
                             diag(cut_chars(*text, max_quoted_chars)), k_default_build_max_bytes));
    }
    if (const auto text = value(k_stop_grace_secs_env)) {
        const auto secs = parse_decimal<std::uint32_t>(*text);
        // Unlike the two limits above, zero is allowed here, and the text goes to `parse_decimal`
        // directly rather than through `whole_number`.
        if (secs && *secs <= 3600)
            s.stop_grace_secs = static_cast<double>(*secs);
        else
            warn(k_stop_grace_secs_env,
                 fmt::format("{} is not a whole number of seconds up to 3600; {} is used",
                             diag(cut_chars(*text, max_quoted_chars)),
                             shortest_decimal(k_default_stop_grace_secs)));
    }

    // Where the figures go is the world's to mend while the visor runs: the writer tells a
    // path it cannot write once per cause, from the first write at start-up on.
    if (const auto path = value(k_metrics_file_env)) s.metrics_file = *path;
    return s;
}

const Settings& settings() {
    static const Settings record = [] {
        std::vector<SettingWarning> warnings;
        // Runs once per process, so each warning is logged once, however many callers read the
        // settings.
        Settings read = read_settings([](const char* name) { return std::getenv(name); }, warnings);
        for (const SettingWarning& w : warnings)
            lu::warn("a setting cannot work and is not used",
                     {named("setting", w.name), named("reason", w.reason)});
        return read;
    }();
    return record;
}

}  // namespace base
