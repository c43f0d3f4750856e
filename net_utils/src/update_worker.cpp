#include "update_worker.hpp"

#include <chrono>
#include <utility>

#include "retry.hpp"

namespace net_utils {

namespace {
// As often as the loop used to ask: once per loop period.
constexpr double k_ask_every_secs = 5.0;
}  // namespace

UpdateWorker::UpdateWorker(base::QvChain chain, std::uint64_t installed_index, ServerPacing pacing,
                           double first_ask_after_secs)
    : chain_(chain),
      first_ask_after_secs_(first_ask_after_secs),
      pacing_(pacing),
      installed_index_(installed_index),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

UpdateWorker::~UpdateWorker() {
    thread_.request_stop();
    changed_.notify_all();
}

std::optional<StagedBuild> UpdateWorker::staged() const {
    const std::lock_guard lock(mutex_);
    return staged_;
}

void UpdateWorker::done(std::uint64_t installed_index) {
    {
        const std::lock_guard lock(mutex_);
        staged_.reset();
        installed_index_ = installed_index;
    }
    changed_.notify_all();
}

void UpdateWorker::run(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const auto secs = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    double pause = first_ask_after_secs_;
    for (;;) {
        std::uint64_t installed = 0;
        {
            std::unique_lock lock(mutex_);
            // Nothing but a stop ends the pause early: the loop's own period sets the pace.
            changed_.wait_for(lock, stop, secs(pause), [] { return false; });
            if (stop.stop_requested()) return;
            installed = installed_index_;
        }
        pause = k_ask_every_secs;
        if (!pacing_.may_ask(Clock::now())) continue;
        const auto remote = latest_remote_binary_index(chain_, pacing_);
        if (!remote || *remote <= installed || stop.stop_requested()) continue;
        auto staged = base::run_on_new_runtime(
            false, [&] { return download_binary(chain_, installed, pacing_); });
        if (!staged) continue;
        std::unique_lock lock(mutex_);
        staged_ = std::move(*staged);
        // Until the loop is done with it: a new download would replace the file it installs.
        changed_.wait(lock, stop, [this] { return !staged_.has_value(); });
        if (stop.stop_requested()) return;
    }
}

}  // namespace net_utils
