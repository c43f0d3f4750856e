#pragma once
// What the tests of critical messages set and watch inside them; nothing of the visor includes
// this. Defined in crit_msg.cpp, beside the state they reach.

#include <cstddef>
#include <functional>
#include <vector>

#include "crit_msg.hpp"

namespace base::crit {

// The clock that stamps messages (the real clock when empty).
void set_clock(std::function<Time()> clock);
// The clock of the alert window (the monotonic clock when empty).
void set_mono_clock(std::function<Mono()> clock);
// The pauses of the alert worker's retries (1.0, 2.0, 4.0, 8.0 by default).
void set_alert_pauses(std::vector<double> pauses);
// Alert workers started and not yet finished.
std::size_t alert_workers_running();

}  // namespace base::crit
