#pragma once
// Starting other programs: the node, the shell's housekeeping commands, curl and the version
// gate all start the same clean way, and everything the visor starts can be stopped with it.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "io.hpp"
#include "result.hpp"

namespace base {

struct SpawnOptions {
    // argv[0] is the program: a path, or a bare name looked up in PATH when `search_path`.
    std::vector<std::string> argv;
    bool search_path = false;
    // -1 keeps the visor's own stream; stdin may also be /dev/null.
    int stdin_fd = -1;
    bool null_stdin = false;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // SIGKILL for the program when its parent dies (PR_SET_PDEATHSIG): a helper must not outlive
    // the process that waits for it. The signal follows the thread that started the program, so
    // start one only from a thread that lives at least as long as the program is waited for.
    // False for a program that must outlive its starter (the node keeps running when the visor
    // dies).
    bool die_with_parent = true;
};

// Starts a program the way a hand-started one would begin: default signal dispositions, an
// empty signal mask, only descriptors 0 to 2, and a process group of its own (so that it and
// whatever it starts can be signalled together). The new process is an owned child until
// `collect` (or `disown`): while it is, no other part of this process collects it, and its
// group is ended by `stop_all_groups`. A start that the system refuses is an error with the
// reason the exec call gave ("No such file or directory (os error 2)"), and leaves nothing to
// collect. Fails once `stop_all_groups` has run, so nothing new starts while the visor stops.
Result<pid_t> spawn_clean(const SpawnOptions& options);

// Whether the owned child `pid` has exited, without collecting it (`block` waits for the exit).
// While it stays uncollected its ID, and so its group's ID, cannot pass to another process.
Result<bool> has_exited(pid_t pid, bool block);
// Up to `secs` for the owned child `pid` to exit, without collecting it: whether it has. Only
// for the child's owner, who alone may collect it meanwhile.
Result<bool> wait_exit_for(pid_t pid, double secs);
// Waits for the owned child `pid` to exit, ends what is left of its group (SIGKILL, sent while
// the leader is still uncollected, so the group is provably its own), then collects it: its raw
// wait status. It is no longer owned afterwards.
Result<int> collect(pid_t pid);
// The one way an owned child is ended: SIGKILL to it and its group while it is provably owned
// and uncollected, sent again every second while the system refuses it (`on_refused` hears
// each refusal) until `give_up_secs`, then `collect`. A refusal given up on is an error
// ("SIGKILL to pid 12 refused for 5 s: Operation not permitted") that leaves the child owned.
Result<int> kill_and_collect(pid_t pid,
                             double give_up_secs = std::numeric_limits<double>::infinity(),
                             const std::function<void(int error)>& on_refused = {});
// `pid` is no longer owned, and is left to `reap_adopted` (a child that could not be ended).
void disown(pid_t pid);
// SIGKILL to the group of every owned child, and no further starts. For the visor's orderly
// stop.
void stop_all_groups();
// The same, but the group of `spared` (an owned child that is stopped in its own way, the node
// given its grace period) is left alone.
void stop_all_groups_but(pid_t spared);
// Whether `stop_all_groups` has run: the visor is stopping in order.
bool stopping();
// How `stop_gently` ended an owned child.
enum class GentleStop { ended, killed, not_owned };
// SIGTERM to the owned child `pid`, up to `grace_secs` for it to exit, then SIGKILL to it and
// its group; every signal is sent only while it is provably still owned and uncollected. Safe
// on any thread: the child's owner may collect it meanwhile, which counts as ended. It is not
// collected here.
GentleStop stop_gently(pid_t pid, double grace_secs);
// An uncollected child this process already has becomes owned, as though started here: the node
// an earlier image of this process started, which its exec kept.
void own(pid_t pid);
// Runs `f` with the owned children while none starts and none is collected.
void with_owned_children(const std::function<void(const std::set<pid_t>& owned)>& f);

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string wait_status_text(int status);
// The same from an end already taken apart: an exit code, or the signal that ended it.
std::string end_text(bool signaled, int code);

}  // namespace base
