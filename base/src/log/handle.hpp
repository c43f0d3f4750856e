#pragma once
// Log setup: module loggers and their files, the daily switch, the start-up backup.

namespace base::log {

// What every place that would emit a log record does: the daily switch and one throttler check.
// Does nothing before logging is enabled.
void upkeep();

}  // namespace base::log
