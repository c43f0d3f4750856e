#pragma once
// A log file that rolls over by size into a fixed window of archives: path + "_overflow0" is
// the newest archive, path + "_overflow" + (n - 1) the oldest, and older ones are dropped.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "io.hpp"

namespace base::log {

// One per path within a configuration; every appender naming the path shares it, so their
// appends and roll-overs never interleave.
class RollingFile {
  public:
    // Opens (creating the file and its directories) at once; a refusal is a fatal stop, or,
    // with `stop_on_refusal` false, reported once per cause and the file's records dropped.
    RollingFile(std::string path, std::uint64_t limit_bytes, std::uint32_t n_overflow_files,
                bool stop_on_refusal = true);
    RollingFile(const RollingFile&) = delete;
    RollingFile& operator=(const RollingFile&) = delete;

    // Appends, then rolls over when the file has grown past the limit.
    void write(std::string_view bytes);
    const std::string& path() const { return path_; }

    static std::string archive_name(std::string_view path, std::uint32_t index);

  private:
    // A roll-over step that failed, told once the file's lock is let go.
    struct RollFailure {
        std::string what, path, why;
    };
    std::vector<RollFailure> roll();

    std::mutex mu_;
    const std::string path_;
    const std::uint64_t limit_bytes_;
    const std::uint32_t n_overflow_files_;
    UniqueFd fd_;
};

// An appender on a shared rolling file; its level is its filter.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit RollingFileSink(std::shared_ptr<RollingFile> file) : file_(std::move(file)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    std::shared_ptr<RollingFile> file_;
};

}  // namespace base::log
