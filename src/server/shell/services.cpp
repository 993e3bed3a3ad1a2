#include "server/shell/services.h"

#include "server/shell/envelope.h"

namespace qx::server {

Services::Services() {
  Services& s = *this;
  auto notReady = [](const Json&) { return fail("会话功能尚未就绪"); };
  s.start = s.stop = s.startSB = s.stopSB = s.repair = notReady;
  s.coreUp = [] { return false; };
  s.reportedCount = [] { return 0LL; };
  s.gamesRunning = [] { return std::vector<std::string>{}; };
  s.controlPlaneFailure = [](const std::string&) { return false; };
  s.warpStatus = [] {
    return Json{{"enabled", false},   {"endpoint", ""},
                {"error", ""},        {"last_probe", ""},
                {"age_sec", nullptr}, {"cloud_stale", false},
                {"cloud_age_sec", 0}, {"cloud_stale_at", "0001-01-01T00:00:00Z"}};
  };
  s.chanPrefStatus = [] {
    return Json{{"set", false},
                {"channel", ""},
                {"tag", ""},
                {"exclusive", false},
                {"selectable", Json::array({"wg", "hy2", "warp"})}};
  };
  s.health = [] { return HealthView{}; };
  s.gameFlow = [] { return Json(nullptr); };
  s.gameConnEvents = [] { return Json::array(); };
  s.internetOK = [] { return false; };
  s.initChannelPref = [] {};
  s.startDNSForwarder = [] { return Error{}; };
  s.startHealthMonitor = s.startWatchdog = [] {};
  s.stopServices = s.stopHealthMonitor = s.stopDNSForwarder = [] {};
}

}  // namespace qx::server
