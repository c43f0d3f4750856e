#include "log/handle.hpp"

namespace base::log {

// Replaced by the full log setup; until logging exists the upkeep does nothing.
void upkeep() {}

}  // namespace base::log
