/*
 * Picks the channel to move to from one cycle's flags and runs; the conditions stand in order of
 * priority and the first match returns. The cooldown outranks even CurHardDown. Leaving direct
 * takes three passes in a row, while leaving a broken channel hands firstPassing a minimum of 0,
 * so one good probe is enough.
 */
#include "server/switching/decide.h"

#include "server/shell/log.h"

namespace qx::server {

namespace {

// The first passing candidate in the fixed order wg, hy2, trojan, warp.
std::string firstPassing(const chanswitchInput& in, int minRun) {
  if (in.WgOK && in.WgRun >= minRun) return "wg";
  if (in.Hy2Available && in.Hy2OK && in.Hy2Run >= minRun) return "hy2";
  if (in.TjOK && in.TjRun >= minRun) return "trojan";
  if (in.WarpAvailable && in.WarpOK && in.WarpRun >= minRun) return "warp";
  return "";
}

}  // namespace

std::string chanswitchDecide(const chanswitchInput& in) {
  if (in.InCooldown) return "";
  if (in.Current != "direct" && in.CurOK && in.CurTrafficOK) return "";
  if (in.Current == "direct") return firstPassing(in, chanswitchRunThreshold);
  if (in.CurHardDown) {
    std::string t = firstPassing(in, 0);
    if (t.empty()) logMsg("[CHAN] !! 硬中断(一轮探测全灭)且候选全不通, 保持当前通道不切");
    return t;
  }
  if (!in.CurOK) {
    // At 5 to 8 failures a passing candidate is taken, but direct is not; from 9 direct follows if
    // no candidate passes and traffic has stopped too.
    if (in.FailRun < chanswitchFailThreshold) return "";
    std::string t = firstPassing(in, 0);
    if (!t.empty()) return t;
    if (in.FailRun >= chanswitchDirectThreshold && !in.CurTrafficOK) return "direct";
    return "";
  }
  if (in.Current == "trojan" && in.WgOK && in.WgRun >= chanswitchRunThreshold) {
    if (in.TargetProbedOK) return "wg";
    logMsg("[CHAN] WireGuard 连续 %d 轮看起来可用, 但它自己没有探测通过, 不切回(否则会与\"切走\"条件互相触发)", in.WgRun);
  }
  return "";
}

}  // namespace qx::server
