/* Hooks into lwIP's routing. Several endpoints may run at once, each with
 * its own netif: a packet leaves by the netif that owns its source address,
 * whatever the default netif is. */
#ifndef QX_LWIP_HOOKS_H
#define QX_LWIP_HOOKS_H

#include "lwip/ip4_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif;
struct netif* qx_lwip_route_src(const ip4_addr_t* src, const ip4_addr_t* dest);

#ifdef __cplusplus
}
#endif

#endif
