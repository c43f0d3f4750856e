#pragma once
// Reloading the visor in place: SIGHUP makes the visor re-execute its own program file, which a
// package upgrade may have replaced, with the lock and a hand-over as the only descriptors that
// survive, so that the node keeps running (and keeps its pid) under the new image.

#include <csignal>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "child.hpp"
#include "failure.hpp"
#include "file_lock.hpp"
#include "handover.hpp"

namespace net_utils {

// Keeps SIGHUP pending until the loop asks for it, in every thread the process will have: call
// first in main. A reload then never lands in the middle of a step, and one that arrives while
// the new image starts waits for it instead of ending it.
void hold_hangups();

// What an earlier image of this process handed over, read from the environment (and removed
// from it, so that the node never sees it) before any thread exists. The service manager's
// settings are taken from a record that parses at once, since the environment no longer holds
// them. Call once in main.
void take_reexec_environment();

// The hand-over found at start; nothing after a plain start.
struct Inherited {
    std::optional<int> lock_fd;
    base::Result<Handover> record;
};
const std::optional<Inherited>& inherited();

// The lock of the install: taken over from the earlier image when it handed it on, else taken
// anew (with a console line that says why the inherited one was not taken over).
base::Result<std::variant<base::FileLock, base::FileLock::Held>> take_or_inherit_lock(
    const std::string& path);

// SIGHUP, read from a signal descriptor while the loop pauses.
class Hangups {
  public:
    explicit Hangups(const boost::asio::any_io_executor& executor);
    // Waits `secs`, or less when a SIGHUP arrives: true then.
    boost::asio::awaitable<bool> pause(double secs);

  private:
    boost::asio::posix::stream_descriptor fd_;
};

// The state the loop owns, for the hand-over.
struct LoopState {
    const VisorChild* child = nullptr;
    std::uint64_t active_binary_height = 0;
    std::optional<std::string> installed_sha256;
    std::string binary_path;
    std::vector<std::string> node_args;
};

// Writes the hand-over and re-executes the program recorded at start with `argv`. Returns only
// when that failed, with the reason; the process then goes on as before.
base::Error reexec(const LoopState& state, const base::FileLock& lock, char** argv);

// The new image's side: checks the inherited hand-over against the world and, when it holds,
// takes the node over into `child`. When it does not, says so and stops whatever node it can
// prove is its own. The record when it was accepted.
std::optional<Handover> take_over_node(VisorChild& child, const std::string& binary_path,
                                       const std::optional<std::string>& binary_sha256);

}  // namespace net_utils
