#!/usr/bin/env python3
"""One abuse scenario against a local HTTP API or a mixed (SOCKS/HTTP) inbound,
while a prober measures how a well-behaved client fares and a sampler watches
the server process. Prints one JSON object.

  abuse.py --pid PID --target HOST:PORT --attack KIND [--count N] [--seconds S]
           --probe http://HOST:PORT/PATH | --probe socks5://HOST:PORT/http://HOST:PORT/PATH

Attacks: none, idle (N connections that never send), slow-head (N requests sent
one byte a second), bodies (N clients posting bodies of --body-bytes in a
loop), malformed (N workers sending endless request lines, endless headers,
garbage and lying lengths), half-open-socks (N SOCKS5 handshakes that stop
after the greeting). Connections the server closes are opened again, so the
pressure holds for the whole run. Everything stays on loopback.
"""
import argparse
import json
import os
import random
import socket
import statistics
import threading
import time

PROBE_TIMEOUT = 5.0


def parse_hostport(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


class Sampler(threading.Thread):
    """Peak resident memory and thread count of the server process."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.rss_peak, self.threads_peak, self.fds_peak = pid, False, 0, 0, 0
        self.rss_start = self.read()[0]

    def read(self):
        rss = threads = 0
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads = int(line.split()[1])
        except OSError:
            pass
        return rss, threads

    def run(self):
        while not self.stop:
            rss, threads = self.read()
            self.rss_peak = max(self.rss_peak, rss)
            self.threads_peak = max(self.threads_peak, threads)
            try:
                self.fds_peak = max(self.fds_peak, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                pass
            time.sleep(0.1)


def http_probe(host, port, path):
    """A fresh connection, one GET, the whole reply: seconds taken."""
    start = time.monotonic()
    with socket.create_connection((host, port), timeout=PROBE_TIMEOUT) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("reply " + repr(data[:40]))
    return time.monotonic() - start


def socks_probe(proxy, target_host, target_port, path):
    """SOCKS5 CONNECT through the inbound, then one GET to the page server."""
    start = time.monotonic()
    with socket.create_connection(proxy, timeout=PROBE_TIMEOUT) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            raise RuntimeError("greeting refused")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(target_host) + target_port.to_bytes(2, "big"))
        rep = b""
        while len(rep) < 10:
            chunk = s.recv(10 - len(rep))
            if not chunk:
                raise RuntimeError("no reply")
            rep += chunk
        if rep[1] != 0:
            raise RuntimeError(f"connect refused {rep[1]}")
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {target_host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if b" 200 " not in data[:20]:
        raise RuntimeError("page " + repr(data[:40]))
    return time.monotonic() - start


class Prober(threading.Thread):
    def __init__(self, probe, every=0.1):
        super().__init__(daemon=True)
        self.probe, self.every, self.stop = probe, every, False
        self.times, self.failures, self.errors = [], 0, {}

    def run(self):
        while not self.stop:
            try:
                self.times.append(self.probe())
            except Exception as e:  # noqa: BLE001 - every failure counts
                self.failures += 1
                key = type(e).__name__ + ": " + str(e)[:60]
                self.errors[key] = self.errors.get(key, 0) + 1
            time.sleep(self.every)


class Attack:
    """Worker threads that each keep some connections busy until stopped."""

    def __init__(self, target, count, body_bytes, path):
        self.target, self.count, self.body_bytes, self.path = target, count, body_bytes, path
        self.stop = False
        self.opened = 0
        self.sent = 0
        self.lock = threading.Lock()

    def connect(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.settimeout(10)
        s.connect(self.target)
        with self.lock:
            self.opened += 1
        return s

    def run(self, kind):
        workers = {
            "idle": (self.hold, min(self.count, 50)),
            "half-open-socks": (self.hold, min(self.count, 50)),
            "slow-head": (self.slow_head, min(self.count, 50)),
            "bodies": (self.bodies, self.count),
            "malformed": (self.malformed, self.count),
        }
        fn, threads = workers[kind]
        share = [self.count // threads + (1 if i < self.count % threads else 0) for i in range(threads)]
        self.threads = [threading.Thread(target=fn, args=(n, kind), daemon=True) for n in share]
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop = True
        for t in self.threads:
            t.join(timeout=15)

    def hold(self, n, kind):
        """n connections that stay open saying nothing (or only a SOCKS greeting)."""
        socks = []
        while not self.stop:
            while len(socks) < n and not self.stop:
                try:
                    s = self.connect()
                    if kind == "half-open-socks":
                        s.sendall(b"\x05\x01")  # announces one method and never sends it
                    s.setblocking(False)
                    socks.append(s)
                except OSError:
                    time.sleep(0.05)
            time.sleep(0.2)
            alive = []
            for s in socks:  # replace what the server closed
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        s.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    continue
                alive.append(s)
            socks = alive
        for s in socks:
            s.close()

    def slow_head(self, n, kind):
        head = f"GET {self.path} HTTP/1.1\r\nHost: x\r\nX-Pad: {'a' * 64}\r\n\r\n".encode()
        conns = []  # [socket, bytes sent]
        next_tick = time.monotonic()
        while not self.stop:
            while len(conns) < n and not self.stop:
                try:
                    conns.append([self.connect(), 0])
                except OSError:
                    time.sleep(0.05)
            next_tick += 1.0
            keep = []
            for c in conns:
                try:
                    c[0].send(head[c[1] % len(head):c[1] % len(head) + 1])
                    c[1] += 1
                    keep.append(c)
                except OSError:
                    c[0].close()
            conns = keep
            time.sleep(max(0, next_tick - time.monotonic()))
        for c in conns:
            c[0].close()

    def bodies(self, n, kind):
        body = b"{" + b" " * (self.body_bytes - 2) + b"}"
        head = (f"POST {self.path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        while not self.stop:
            try:
                with self.connect() as s:
                    s.sendall(head + body)
                    while s.recv(65536):
                        pass
                with self.lock:
                    self.sent += 1
            except OSError:
                time.sleep(0.05)

    def malformed(self, n, kind):
        rnd = random.Random(n)
        kinds = ["endless-line", "endless-headers", "garbage", "short-body", "bad-chunks", "huge-length"]
        i = 0
        while not self.stop:
            what = kinds[i % len(kinds)]
            i += 1
            try:
                with self.connect() as s:
                    s.settimeout(5)
                    if what == "endless-line":
                        s.sendall(b"GET /")
                        for _ in range(2048):  # up to 64 MiB of one request line
                            if self.stop:
                                break
                            s.sendall(b"a" * 32768)
                    elif what == "endless-headers":
                        s.sendall(f"GET {self.path} HTTP/1.1\r\n".encode())
                        for _ in range(8192):  # up to 64 MiB of header lines
                            if self.stop:
                                break
                            s.sendall((b"X-Flood: " + b"b" * 8000 + b"\r\n"))
                    elif what == "garbage":
                        s.sendall(bytes(rnd.getrandbits(8) for _ in range(4096)) + b"\r\n\r\n")
                    elif what == "short-body":
                        s.sendall(f"POST {self.path} HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{{".encode())
                        s.shutdown(socket.SHUT_WR)
                    elif what == "bad-chunks":
                        s.sendall(f"POST {self.path} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "zzzz\r\nxx\r\n".encode())
                    else:
                        s.sendall(f"POST {self.path} HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n".encode())
                    while s.recv(65536):
                        pass
                with self.lock:
                    self.sent += 1
            except OSError:
                with self.lock:
                    self.sent += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--attack", default="none")
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--path", default="/api/status")
    ap.add_argument("--body-bytes", type=int, default=1 << 20)
    ap.add_argument("--probe", required=True)
    a = ap.parse_args()

    if a.probe.startswith("socks5://"):
        proxy, _, rest = a.probe[len("socks5://"):].partition("/")
        page = rest[len("http://"):]
        page_hp, _, page_path = page.partition("/")
        ph, pp = parse_hostport(page_hp)
        probe = lambda: socks_probe(parse_hostport(proxy), ph, pp, "/" + page_path)  # noqa: E731
    else:
        hp, _, path = a.probe[len("http://"):].partition("/")
        h, p = parse_hostport(hp)
        probe = lambda: http_probe(h, p, "/" + path)  # noqa: E731

    sampler = Sampler(a.pid)
    sampler.start()
    attack = Attack(parse_hostport(a.target), a.count, a.body_bytes, a.path)
    if a.attack != "none":
        attack.run(a.attack)
        time.sleep(min(3.0, a.seconds / 3))  # let the pressure build before measuring
    prober = Prober(probe)
    prober.start()
    time.sleep(a.seconds)
    prober.stop = True
    prober.join()
    if a.attack != "none":
        attack.finish()
    time.sleep(0.5)
    sampler.stop = True
    sampler.join()
    alive = os.path.exists(f"/proc/{a.pid}") and open(f"/proc/{a.pid}/stat").read().split()[2] != "Z"
    t = sorted(x * 1000 for x in prober.times)
    pct = lambda q: t[min(len(t) - 1, int(q * len(t)))] if t else float("nan")  # noqa: E731
    print(json.dumps({
        "attack": a.attack, "count": a.count, "probes": len(t), "failures": prober.failures,
        "errors": prober.errors, "p50_ms": pct(0.5), "p99_ms": pct(0.99), "max_ms": t[-1] if t else float("nan"),
        "mean_ms": statistics.mean(t) if t else float("nan"),
        "rss_start_kib": sampler.rss_start, "rss_peak_kib": sampler.rss_peak, "rss_end_kib": sampler.read()[0],
        "threads_peak": sampler.threads_peak, "fds_peak": sampler.fds_peak,
        "connections_opened": attack.opened, "requests_sent": attack.sent, "alive": alive,
    }))


if __name__ == "__main__":
    main()
