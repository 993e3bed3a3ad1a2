/*
 * Holds the one SystemClock that systemClock hands out by reference.
 */
#include "common/clock.h"

namespace qx {
namespace {
const SystemClock theSystemClock;
}  // namespace

const Clock& systemClock() { return theSystemClock; }

}  // namespace qx
