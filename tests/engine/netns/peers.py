#!/usr/bin/env python3
"""Small peers for the adapter tests, each a subcommand:

  udp-echo HOST PORT                  echo every datagram back to its sender
  dns HOST PORT NAME=IP...            answer A queries for the names, NXDOMAIN otherwise
  udp-client HOST PORT COUNT HZ SIZE  send COUNT datagrams of SIZE bytes at HZ, count the echoes
  inject IFACE FILE                   write each hex line of FILE as one packet into IFACE
  syn-flood IFACE SRC DST COUNT       write COUNT TCP SYNs from SRC to DST, each to another port
  tun-bridge IFACE PREFIX MTU ROUTE PORT
                                      make a tun adapter with PREFIX, MTU and a route to ROUTE, and
                                      carry its packets as UDP datagrams on 127.0.0.1:PORT (the
                                      peer is whoever sent the last datagram; empty ones say hello)

Servers run until killed and print "listening" once bound.
"""
import socket
import struct
import sys
import time


def udp_echo(host, port):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    print("listening", flush=True)
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)


def dns(host, port, *pairs):
    table = {}
    for p in pairs:
        name, ip = p.split("=", 1)
        table[name.lower().rstrip(".")] = socket.inet_aton(ip)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    print("listening", flush=True)
    while True:
        q, peer = s.recvfrom(4096)
        if len(q) < 12:
            continue
        qid, flags, qd = struct.unpack("!HHH", q[:6])
        pos, labels = 12, []
        while pos < len(q) and q[pos] != 0:
            n = q[pos]
            labels.append(q[pos + 1:pos + 1 + n].decode("ascii", "replace"))
            pos += 1 + n
        pos += 1
        qtype = struct.unpack("!H", q[pos:pos + 2])[0] if pos + 2 <= len(q) else 0
        question = q[12:pos + 4]
        name = ".".join(labels).lower()
        ip = table.get(name)
        if ip is not None and qtype == 1:
            head = struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0)
            answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + ip
        else:
            rcode = 0 if ip is not None else 3
            head = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, 0, 0, 0)
            answer = b""
        s.sendto(head + question + answer, peer)


def udp_client(host, port, count, hz, size):
    count, hz, size = int(count), float(hz), int(size)
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.connect((host, int(port)))
    s.setblocking(False)
    got = set()
    start = time.monotonic()
    for i in range(count):
        msg = struct.pack("!I", i) + bytes((i + j) & 0xFF for j in range(size - 4))
        s.send(msg)
        deadline = start + (i + 1) / hz
        while True:
            try:
                data = s.recv(65535)
                if len(data) == size:
                    got.add(struct.unpack("!I", data[:4])[0])
            except BlockingIOError:
                pass
            if time.monotonic() >= deadline:
                break
            time.sleep(0.001)
    end = time.monotonic() + 2
    while len(got) < count and time.monotonic() < end:
        try:
            data = s.recv(65535)
            if len(data) == size:
                got.add(struct.unpack("!I", data[:4])[0])
        except BlockingIOError:
            time.sleep(0.005)
    print("sent %d got %d" % (count, len(got)), flush=True)


def raw_socket(iface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)
    return s


def send_raw(s, iface, pkt):
    proto = 0x86DD if pkt and (pkt[0] >> 4) == 6 else 0x0800
    s.sendto(pkt, (iface, proto))


def inject(iface, path):
    s = raw_socket(iface)
    n = 0
    for line in open(path):
        line = line.strip()
        if not line:
            continue
        send_raw(s, iface, bytes.fromhex(line))
        n += 1
    print("injected %d" % n, flush=True)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def syn_flood(iface, src, dst, count):
    s = raw_socket(iface)
    sa, da = socket.inet_aton(src), socket.inet_aton(dst)
    for i in range(int(count)):
        sport, dport = 20000 + (i % 40000), 1 + (i % 65000)
        tcp = struct.pack("!HHIIBBHHH", sport, dport, i, 0, 5 << 4, 0x02, 65535, 0, 0)
        pseudo = sa + da + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), i & 0xFFFF, 0, 64, 6, 0, sa, da)
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        send_raw(s, iface, ip + tcp)
    print("flooded %d" % int(count), flush=True)


def tun_bridge(iface, prefix, mtu, route, port):
    import fcntl
    import os
    import select
    import subprocess
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH", iface.encode(), 0x0001 | 0x1000))  # TUNSETIFF, TUN | NO_PI
    for cmd in (["ip", "addr", "add", prefix, "dev", iface], ["ip", "link", "set", iface, "mtu", mtu, "up"],
                ["ip", "route", "add", route, "dev", iface]):
        subprocess.run(cmd, check=True)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", int(port)))
    print("listening", flush=True)
    peer = None
    while True:
        ready, _, _ = select.select([fd, s], [], [])
        if s in ready:
            data, peer = s.recvfrom(65535)
            if data:
                os.write(fd, data)
        if fd in ready:
            pkt = os.read(fd, 65535)
            if peer is not None:
                s.sendto(pkt, peer)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"udp-echo": udp_echo, "dns": dns, "udp-client": udp_client, "inject": inject,
     "syn-flood": syn_flood, "tun-bridge": tun_bridge}[cmd](*args)
