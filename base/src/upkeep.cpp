/*
 * Holds one hook pointer; upkeep runs it if set, with release/acquire ordering across threads.
 */
#include "upkeep.hpp"

#include <atomic>

namespace base {

namespace {
std::atomic<void (*)()> registered{nullptr};
}  // namespace

void set_upkeep(void (*hook)()) {
    registered.store(hook, std::memory_order_release);
}

void upkeep() {
    if (auto* hook = registered.load(std::memory_order_acquire)) hook();
}

}  // namespace base
