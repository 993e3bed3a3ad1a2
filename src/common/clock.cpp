/*
 * Keeps the current clock in an atomic pointer without owning it, so a swapped-in clock must
 * outlive its use.
 */
#include "common/clock.h"

namespace qx {
namespace {
SystemClock systemClock;
std::atomic<Clock*> current{&systemClock};
}  // namespace

Clock& clock() { return *current.load(std::memory_order_acquire); }
void setClock(Clock* c) { current.store(c ? c : &systemClock, std::memory_order_release); }

}  // namespace qx
