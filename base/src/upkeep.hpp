#pragma once
// The log's upkeep (the day switch of its files, the warning throttle's check), called from the
// lower helpers at the points where the program has always let the log catch up: a file step
// that found something odd, a shell command, a time step. The log setup registers it, so that
// those helpers depend on nothing above them; before that a call does nothing.

namespace base {

void set_upkeep(void (*hook)());
void upkeep();

}  // namespace base
