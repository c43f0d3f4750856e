#pragma once
// What this process's descendants leave behind. The visor is their child subreaper
// (PR_SET_CHILD_SUBREAPER, set at start-up): a process whose parent dies (a daemon's double fork,
// a helper a command left running) re-parents to the visor instead of to init, and is provably
// the visor's own, an uncollected child. Every child of this process is owned (started by
// `spawn_clean` and not yet collected), inherited (see `note_inherited_children`) or adopted;
// only adopted ones are ended here, and only by pid: never waitpid(-1), which would take the exit
// status of a program that another part of the visor waits for.

#include <sys/types.h>

#include <vector>

namespace base {

// The children of this process, by ascending pid: owned, inherited and adopted, running or
// ended.
std::vector<pid_t> own_children();

// Notes the children this process already has before it starts anything: a program that became
// the visor through exec may have left children of its own (the tee of a shell's process
// substitution, say). They were never the node's: they are not adopted and never ended here,
// only collected by pid once they end. Call once at start-up, before any start.
void note_inherited_children();

// The inherited child `pid` becomes owned (the node an earlier image of the visor started and
// this one took over); false when it is no inherited child.
bool own_inherited(pid_t pid);

// Collects every adopted child that has ended; the number collected.
int reap_adopted();

// SIGKILL to every adopted child, which is then collected, and the same again for what their
// deaths re-parent here, until none is left or `grace_secs` have passed. With `and_owned`, the
// owned children too (SIGKILL to each and its group), until every one has exited. True when
// nothing was left.
bool end_adopted(double grace_secs, bool and_owned = false);

}  // namespace base
