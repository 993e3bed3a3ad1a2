/*
 * Builds the one TunnelState on first use and shares it.
 */
#include "server/shell/tunnel_state.h"

namespace qx::server {

TunnelState& tunnelState() {
  static TunnelState state;
  return state;
}

}  // namespace qx::server
