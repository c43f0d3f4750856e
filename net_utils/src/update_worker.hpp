#pragma once
// The binary server's side of the loop, on a thread of its own: asking for the newest build
// index (in rounds with blocking pauses, paced while the server fails) and fetching and checking
// a newer build can each take minutes, and none of it may stand between the supervision loop and
// a dead node. The loop picks up a fetched build when it is ready and installs it; until the loop
// is done with it the worker neither asks nor fetches again, so the staged file stays put.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "binary_update.hpp"
#include "qv_chain.hpp"

namespace net_utils {

class UpdateWorker {
  public:
    // Starts asking after `first_ask_after_secs`, then once per loop period (as the pacing
    // allows), for builds newer than `installed_index`.
    UpdateWorker(base::QvChain chain, std::uint64_t installed_index, ServerPacing pacing,
                 double first_ask_after_secs);
    // Stops the worker; waits for an index query or a download in flight to end.
    ~UpdateWorker();
    UpdateWorker(const UpdateWorker&) = delete;
    UpdateWorker& operator=(const UpdateWorker&) = delete;

    // The build fetched, checked and waiting to be installed, if any.
    std::optional<StagedBuild> staged() const;
    // The loop is done with the staged build (installed or not); `installed_index` is the build
    // installed now. The worker goes on asking.
    void done(std::uint64_t installed_index);

  private:
    void run(const std::stop_token& stop);

    const base::QvChain chain_;
    const double first_ask_after_secs_;
    ServerPacing pacing_;  // the worker's thread only
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<StagedBuild> staged_;
    std::uint64_t installed_index_;
    std::jthread thread_;  // last: started once everything above is
};

}  // namespace net_utils
