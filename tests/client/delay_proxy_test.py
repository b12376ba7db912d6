#!/usr/bin/env python3
"""vorn-delay-proxy's UDP side: datagrams are forwarded both ways, each
client address through an upstream socket of its own, and a mapping no side
uses any more is closed, so a client that takes a new source port per
request (a latency probe) does not make the proxy hold a descriptor each."""
import os
import socket
import subprocess
import sys
import threading
import time

proxy_bin = sys.argv[1]
CLIENTS = 40


def sockets_of(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def udp_port_of(pid):
    inodes = sockets_of(pid)
    with open(f"/proc/{pid}/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[9] in inodes and fields[1].startswith("0100007F:"):
                return int(fields[1].split(":")[1], 16)
    return 0


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.02)
    sys.exit(f"FAIL: {what} within {timeout}s")


echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
echo.bind(("127.0.0.1", 0))
echo.settimeout(0.2)
stop = False


def serve():
    while not stop:
        try:
            data, addr = echo.recvfrom(2048)
        except socket.timeout:
            continue
        echo.sendto(data, addr)


threading.Thread(target=serve, daemon=True).start()
proxy = subprocess.Popen([proxy_bin, "--listen", "127.0.0.1:0", "--to", f"127.0.0.1:{echo.getsockname()[1]}",
                          "--delay", "0s", "--udp-only", "--udp-idle", "200ms"], stderr=subprocess.PIPE, text=True)
try:
    proxy.stderr.readline()  # its start-up line: the socket is bound
    port = udp_port_of(proxy.pid)
    if not port:
        sys.exit("FAIL: the proxy's UDP port not found")
    base = len(sockets_of(proxy.pid))
    clients = []
    for i in range(CLIENTS):
        c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        c.settimeout(5)
        c.sendto(b"probe %d" % i, ("127.0.0.1", port))
        clients.append(c)
    for i, c in enumerate(clients):
        data, _ = c.recvfrom(2048)  # bounded by the timeout
        if data != b"probe %d" % i:
            sys.exit(f"FAIL: client {i} got {data!r}")
        c.close()
    held = len(sockets_of(proxy.pid)) - base
    if held != CLIENTS:
        sys.exit(f"FAIL: {held} upstream sockets for {CLIENTS} client addresses")
    wait_for(lambda: len(sockets_of(proxy.pid)) == base, 5, "the idle mappings closed")
    # A client that comes back after its mapping closed gets a new one.
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.settimeout(5)
    c.sendto(b"again", ("127.0.0.1", port))
    if c.recvfrom(2048)[0] != b"again":
        sys.exit("FAIL: no answer through a new mapping")
    print(f"ok: {CLIENTS} mappings opened and closed again")
finally:
    stop = True
    proxy.terminate()
    proxy.wait(timeout=10)
