/* lwIP options of the WireGuard endpoint's stack. It runs without an OS
 * layer (NO_SYS): one event thread per endpoint drives it under one
 * process-wide lock, feeding it decrypted packets and its timers. Only the
 * raw TCP and UDP interfaces are used; the netif is the tunnel, so there is
 * no ARP, DHCP or other link-layer protocol.
 *
 * Memory comes from the C library: a heap of fixed size would cap how many
 * connections and how much in-flight data the endpoint carries. */
#ifndef QX_LWIPOPTS_H
#define QX_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
/* 64-bit pointers do not fit the reassembly helper into the fragment header. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 64
#define IP_DEFAULT_TTL 64

/* Connections: the counts only bound the pools' bookkeeping, the memory
 * itself comes from malloc when needed. */
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_UDP_PCB 512
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_PBUF 4096
#define MEMP_NUM_REASSDATA 64
#define MEMP_NUM_FRAG_PBUF 256
#define MEMP_NUM_SYS_TIMEOUT 16
#define PBUF_POOL_SIZE 1024
#define PBUF_POOL_BUFSIZE 1600

/* TCP with large, scaled windows: a tunnel of a few milliseconds and
 * hundreds of Mbit/s needs more than 64 KiB in flight. */
#define LWIP_TCP 1
#define LWIP_UDP 1
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6
#define TCP_WND (2 * 1024 * 1024)
#define TCP_SND_BUF (2 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT 16384
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 4)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (4 * 1024 * 1024)
#define TCP_OOSEQ_MAX_PBUFS 4096
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
/* A connection with unacknowledged data gives up after 12 retransmissions
 * (the most lwIP allows), 767 base timeouts after the last acknowledgement:
 * with the tick below about 9 s of silent tunnel when the round trip takes a
 * few milliseconds (a base of 3 ticks), about 50 s at a 50 ms round trip. */
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_TTL 64
/* The TCP timers tick every 2 ms (the retransmission timer every 4 ms)
 * instead of every 250/500 ms. The retransmission timeout counts whole ticks
 * and never falls below 3 of them, far above a round trip of a millisecond
 * or two, and the sender waits it out whenever a loss takes more than one
 * segment of a window: this stack's fast retransmit repairs one hole per
 * window, the next one waits for the timer. A peer's UDP socket that
 * overflows under a burst drops runs of datagrams, so on a busy machine that
 * wait recurs dozens of times a second. With a 10 ms timer tick each cost
 * 30 to 50 ms and an upload reached four fifths of what a kernel's TCP gets
 * through the same peer; with 4 ms it is 12 to 20 ms. The price: the timers
 * wake the endpoint 500 times a second while connections exist. */
#define TCP_TMR_INTERVAL 2
#define LWIP_CALLBACK_API 1

/* Checksums: generated for the peer's stack; checked too, cheap insurance
 * against a faulty peer. */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_ICMP6 1
#define LWIP_CHKSUM_ALGORITHM 3

/* The netif is the tunnel. */
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_NUM_NETIF_CLIENT_DATA 0

/* Several netifs: outgoing IPv4 follows its source address (IPv6 does so by itself). */
#define LWIP_HOOK_FILENAME "qx_lwip_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) qx_lwip_route_src((src), (dest))

#define LWIP_STATS 0
#define LWIP_DEBUG 0
#define LWIP_PROVIDE_ERRNO 0

#endif
