#pragma once
// The one node process the visor supervises.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "time.hpp"

namespace net_utils {

// A spawned process: pid, its pidfd when the kernel gives one, the exit status once collected.
class ChildProcess;

class VisorChild {
public:
    VisorChild();
    ~VisorChild();
    VisorChild(const VisorChild&) = delete;
    VisorChild& operator=(const VisorChild&) = delete;

    std::string status() const;
    void log_status();
    std::uint64_t kill();
    boost::asio::awaitable<void> spawn(std::string binary_path, std::vector<std::string> args,
                                       std::uint64_t active_binary_height);
    bool should_restart();

    // True while the spawned process has not exited (a non-blocking query; collects an exit).
    bool running();

private:
    std::string last_status_;
    struct Current;
    std::unique_ptr<Current> current_;
    std::uint64_t n_restarts_ = 0;
    base::Time start_time_;
};

}  // namespace net_utils
