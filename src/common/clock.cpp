#include "common/clock.h"

namespace qx {
namespace {
SystemClock processSystemClock;
std::atomic<Clock*> current{&processSystemClock};
const SystemClock theSystemClock;
}  // namespace

const Clock& systemClock() { return theSystemClock; }

Clock& clock() { return *current.load(std::memory_order_acquire); }
void setClock(Clock* c) { current.store(c ? c : &processSystemClock, std::memory_order_release); }

}  // namespace qx
