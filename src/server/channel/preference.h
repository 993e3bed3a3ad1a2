// The channel preference ("default protocol"): one pinned channel that is
// used exclusively; when it is not usable the games go direct and no other
// tunnel is tried. In memory only, from QX_CHAN_PREF or the control plane.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/channel/seams.h"

namespace qx::server {

// The preference, "" when none.
std::string GetChannelPref();
// "" or "auto" clears it; otherwise one of selectableNames().
Error SetChannelPref(const std::string& p);
// Reads QX_CHAN_PREF once at start-up; a bad value is logged and ignored.
void initChannelPref();
// "wg", "hy2", "warp", and "kq1" while the own relay is enabled.
std::vector<std::string> selectableNames();
// The preference's exit tag, "" when none.
std::string channelPrefTag();
// {"set", "channel", "tag", "exclusive", "selectable"} for the status reply.
Json chanPrefStatus();
// Whether the pinned channel is usable now, judged with the health record h.
bool defaultChannelUsable(const healthSnapshot& h);

}  // namespace qx::server
