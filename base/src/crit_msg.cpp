#include "crit_msg.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "c.hpp"
#include "crit_msg_testing.hpp"
#include "dirs.hpp"
#include "fu.hpp"
#include "io.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "settings.hpp"
#include "shell.hpp"
#include "slack_alert.hpp"

namespace base {

namespace {

using IgnoreList = std::vector<CritIgnore>;

// The ignore list and the modification time of the file it was read from.
class IgnoreTracker {
  public:
    explicit IgnoreTracker(std::string fln) : fln_(std::move(fln)) {
        if (fu::file_exists(fln_)) {
            // The time is taken first: a write that lands during the read is seen next time.
            mtime_ = fu::file_mtime(fln_);
            list_ = fu::loadp<IgnoreList>(fln_);
        } else {
            // Bookkeeping: a full or read-only disk must not take supervision down with it. The
            // list stays empty and the next start tries again.
            const auto saved = fu::save_document_result(nlohmann::ordered_json(IgnoreList{}), fln_);
            if (!saved) {
                log::report_once("ignore list: " + saved.error().msg,
                                 fmt::format("{} @@ alert ignore list not written, going on "
                                             "without one: {}",
                                             short_cmd(), saved.error().msg));
            }
        }
    }

    // A file that cannot be read now keeps the old list; the next refresh tries again.
    void refresh() {
        if (!fu::file_exists(fln_)) return;
        const Time mtime = fu::file_mtime(fln_);
        if (mtime <= mtime_) return;
        auto list = fu::loadp_result<IgnoreList>(fln_);
        if (!list) return;
        list_ = std::move(*list);
        mtime_ = mtime;
    }

    const IgnoreList& list() const { return list_; }

  private:
    std::string fln_;
    IgnoreList list_;
    Time mtime_;
};

// The last alert an earlier visor recorded, when its record holds; a record that does not is
// said once and left to be replaced by the next alert.
std::optional<crit::Mono> recorded_last_alert() {
    const std::string fln = crit::last_alert_fln();
    // Only a regular file, opened without blocking: a FIFO planted there must not hang alerts.
    const auto bytes = read_regular_file(fln, 4096);
    if (!bytes) return std::nullopt;  // none yet: no news
    auto judged = crit::judge_last_alert(*bytes, crit::boot_id(), std::chrono::steady_clock::now());
    if (!judged) {
        lu::warn("the last critical alert's record is discarded",
                 {named("path", fln), named("reason", judged.error().msg)});
        return std::nullopt;
    }
    return *judged;
}

struct CritMsgState {
    std::mutex mutex;
    std::string label{crit::non_production_label};
    std::string channel = api_secrets().mainnet_slack_channel.value_or("");
    IgnoreTracker ignores{crit::ignore_fln()};
    double min_alert_interval = crit::default_min_alert_interval;
    // On the monotonic clock: a wall clock set back must not mute alerts, nor one set forward
    // let them through early.
    std::optional<crit::Mono> last_alert = recorded_last_alert();
    bool is_production = false;
};

CritMsgState& state() {
    static CritMsgState s;
    return s;
}

// What tests may replace; its own small lock, always taken last.
struct Seams {
    std::mutex mutex;
    std::function<Time()> clock;
    std::function<crit::Mono()> mono_clock;
    std::vector<double> pauses{1.0, 2.0, 4.0, 8.0};
};

Seams& seams() {
    static Seams s;
    return s;
}

Time clock_now() {
    std::function<Time()> clock;
    {
        const std::lock_guard lock(seams().mutex);
        clock = seams().clock;
    }
    return clock ? clock() : Time::now();
}

crit::Mono mono_now() {
    std::function<crit::Mono()> clock;
    {
        const std::lock_guard lock(seams().mutex);
        clock = seams().mono_clock;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

std::vector<double> alert_pauses() {
    const std::lock_guard lock(seams().mutex);
    return seams().pauses;
}

std::atomic<std::size_t> workers_running{0};

// Ends the count of a worker, however the worker returns.
struct WorkerDone {
    WorkerDone() = default;
    ~WorkerDone() { workers_running.fetch_sub(1); }
    WorkerDone(const WorkerDone&) = delete;
    WorkerDone& operator=(const WorkerDone&) = delete;
};

// An alert that never reached the chat is said on the console, so that an operator learns of
// both the trouble and the lost alert. The token never shows, whatever a library put in the
// error text.
void say_not_posted(std::string error, const std::string& token, std::string_view text) {
    if (!token.empty())
        for (std::size_t at = error.find(token); at != std::string::npos; at = error.find(token))
            error.replace(at, token.size(), "***");
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    lu::warn("could not post a critical message",
             {named("error", cut_chars(error, max_quoted_chars)),
              named("message", cut_chars(text, max_quoted_chars))});
}

// Runs on its own thread, outside every lock of the caller.
void alert_worker(const std::string& channel, const std::string& text,
                  const std::vector<double>& pauses) {
    using metrics::CritOutcome;
    try {
        // A host or a set-up without a chat to post to: nothing is lost.
        if (C().aws_name() == AwsName::ScratchDummy)
            return metrics::crit_msg_suppressed(metrics::CritSuppressed::NoChat);
        const auto& token = api_secrets().slack_key;
        if (!token) return metrics::crit_msg_suppressed(metrics::CritSuppressed::NoChat);
        log::upkeep();
        // A lost alert has nowhere to be reported but the log upkeep and the failure count; it
        // never ends the process.
        const auto& chat_url = settings().chat_url;
        if (!chat_url) return metrics::crit_msg_suppressed(metrics::CritSuppressed::NoChat);
        const auto sent = slack::send_alert(*chat_url, *token, channel, text, pauses);
        metrics::crit_msg_outcome(sent ? CritOutcome::Sent : CritOutcome::Failed);
        if (!sent) say_not_posted(sent.error().msg, *token, text);
        log::upkeep();
    } catch (const std::exception& e) {
        // Same: the alert is lost, the visor goes on.
        metrics::crit_msg_outcome(CritOutcome::Failed);
        const auto& token = api_secrets().slack_key;
        say_not_posted(e.what(), token ? *token : std::string(), text);
    }
}

// One address of the host, or "N/A" when its command fails or prints nothing.
std::string address_of(std::string cmd) {
    auto out = Shell::from_cmd(std::move(cmd)).output();
    if (!out) return "N/A";
    return crit::address_or_na(*out);
}

}  // namespace

namespace crit {

std::string ignore_fln() {
    return pelt_dir() + "/file_mod_time_tracker/crit_msg_ignore.json";
}

bool is_ignored(const std::vector<CritIgnore>& ignores, std::string_view text, Time now) {
    for (const CritIgnore& ignore : ignores) {
        if (ignore.until <= now) continue;
        bool all = true;
        for (const std::string& needle : ignore.required_matches) {
            if (text.find(needle) == std::string_view::npos) {
                all = false;
                break;
            }
        }
        if (all) return true;
    }
    return false;
}

bool alert_allowed(std::optional<Mono> last_alert, Mono now, double min_alert_interval) {
    if (!last_alert) return true;
    return std::chrono::duration<double>(now - *last_alert).count() > min_alert_interval;
}

std::string_view code_relative(std::string_view file) {
    constexpr std::string_view marker = "/code";
    const std::size_t pos = file.rfind(marker);
    return pos == std::string_view::npos ? file : file.substr(pos + marker.size());
}

std::string alert_text(std::string_view file, unsigned line, Time now, std::string_view label,
                       std::string_view msg) {
    return fmt::format("{}:{} {} label={}: {}", code_relative(file), line, now.text(), label, msg);
}

std::string host_label(std::string_view name, QvChain chain, std::string_view local_ip,
                       std::string_view public_ip) {
    return fmt::format("{} chain={} ips=[{} {}]", name, to_text(chain), local_ip, public_ip);
}

std::optional<std::string> chain_channel(const ApiSecrets& secrets, QvChain chain) {
    switch (chain) {
        case QvChain::Mainnet:
            return secrets.mainnet_slack_channel;
        case QvChain::Testnet:
            return secrets.testnet_slack_channel;
        case QvChain::Sandbox:
            return secrets.sandbox_slack_channel;
        case QvChain::Local:
            break;
    }
    return std::nullopt;
}

std::string public_ip_cmd(std::string_view echo_url) {
    // Bounded, so that a dead echo service cannot hold start-up; the URL stays one word.
    return "curl -s --fail --connect-timeout 3 --max-time 5 --max-filesize 256 " +
           shell_quote(echo_url);
}

std::string address_or_na(std::string_view printed) {
    std::string text(printed);
    unsigned char buf[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
        ::inet_pton(AF_INET6, text.c_str(), buf) == 1)
        return text;
    return "N/A";
}

void set_clock(std::function<Time()> clock) {
    const std::lock_guard lock(seams().mutex);
    seams().clock = std::move(clock);
}

void set_mono_clock(std::function<Mono()> clock) {
    const std::lock_guard lock(seams().mutex);
    seams().mono_clock = std::move(clock);
}

void set_alert_pauses(std::vector<double> pauses) {
    const std::lock_guard lock(seams().mutex);
    seams().pauses = std::move(pauses);
}

std::size_t alert_workers_running() {
    return workers_running.load();
}

std::string last_alert_fln() {
    return pelt_dir() + "/file_mod_time_tracker/crit_msg_last_alert.json";
}

std::string render_last_alert(std::string_view boot_id, Mono at) {
    nlohmann::ordered_json doc;
    doc["boot_id"] = boot_id;
    doc["mono_nanos"] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return doc.dump() + "\n";
}

Result<Mono> judge_last_alert(std::string_view bytes, std::string_view boot_id, Mono now) {
    const auto doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return err("not a JSON object");
    const auto boot = doc.find("boot_id");
    const auto nanos = doc.find("mono_nanos");
    if (boot == doc.end() || !boot->is_string()) return err("no text \"boot_id\"");
    if (nanos == doc.end() || !nanos->is_number_integer()) return err("no integer \"mono_nanos\"");
    if (boot_id.empty() || boot->get<std::string>() != boot_id)
        return err("written before the host last booted");
    const Mono at{std::chrono::duration_cast<Mono::duration>(
        std::chrono::nanoseconds(nanos->get<std::int64_t>()))};
    if (at > now) return err("the alert lies in the future");
    return at;
}

std::string boot_id() {
    auto text = read_file("/proc/sys/kernel/random/boot_id", 64);
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

std::optional<Mono> last_alert() {
    CritMsgState& s = state();
    const std::lock_guard lock(s.mutex);
    return s.last_alert;
}

void restore_last_alert(Mono at) {
    CritMsgState& s = state();
    const std::lock_guard lock(s.mutex);
    if (!s.last_alert || *s.last_alert < at) s.last_alert = at;
}

}  // namespace crit

void set_up(QvChain chain, std::string_view name) {
    // Read at start-up on every chain, so that a secrets file that cannot be read is told then.
    const ApiSecrets& secrets = api_secrets();
    if (chain == QvChain::Local) return;
    const std::optional<std::string> channel = crit::chain_channel(secrets, chain);

    CritMsgState& s = state();
    const std::lock_guard lock(s.mutex);
    s.is_production = true;
    const std::string local_ip = address_of(std::string(crit::local_ip_cmd));
    const auto& echo_url = settings().ip_echo_url;
    const std::string public_ip =
        echo_url ? address_of(crit::public_ip_cmd(*echo_url)) : std::string("N/A");
    s.label = crit::host_label(name, chain, local_ip, public_ip);
    if (channel) s.channel = *channel;
}

void crit_msg(std::string_view msg, std::string_view file, unsigned line) {
    const Time now = clock_now();
    const crit::Mono mono = mono_now();
    CritMsgState& s = state();
    // Held for the whole message; the constants' lock (upkeep) is only ever taken inside it.
    const std::lock_guard lock(s.mutex);

    const std::string text = crit::alert_text(file, line, now, s.label, msg);
    using metrics::CritSuppressed;
    const auto suppressed = [](CritSuppressed why) { metrics::crit_msg_suppressed(why); };
    if (crit::is_ignored(s.ignores.list(), text, now))
        return suppressed(CritSuppressed::IgnoreList);
    if (!s.is_production) {
        log::upkeep();
        return suppressed(CritSuppressed::Chain);
    }
    if (!crit::alert_allowed(s.last_alert, mono, s.min_alert_interval))
        return suppressed(CritSuppressed::RateLimit);
    s.last_alert = mono;
    // Bookkeeping: a disk that refuses it costs the next visor its window, never this alert.
    if (const auto saved = fu::write_atomically(crit::last_alert_fln(),
                                                crit::render_last_alert(crit::boot_id(), mono),
                                                {.mode = std::nullopt, .durable = true});
        !saved)
        log::report_once("last alert record: " + saved.error().msg,
                         fmt::format("{} @@ last critical alert not recorded, going on: {}",
                                     short_cmd(), saved.error().msg));

    lu::console(lu::Level::Error, "Alerting if slack configured: " + text + " ");
    s.ignores.refresh();

    workers_running.fetch_add(1);
    try {
        std::thread([channel = s.channel, text, pauses = alert_pauses()] {
            const WorkerDone done;
            alert_worker(channel, text, pauses);
        }).detach();
    } catch (const std::system_error& e) {
        workers_running.fetch_sub(1);
        const std::string error = e.what();
        throw_msg("crit_msg could not start the alert thread", error);
    }
}

}  // namespace base
