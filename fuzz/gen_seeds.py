#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: valid inputs built for each
target's input layout (see the comment at the top of each target). Inputs
found by fuzzing are kept next to these, under other names."""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
MAGIC = bytes([0xDE, 0x12, 0xFE, 0x34])


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def frame(t, payload=b""):
    return MAGIC + bytes([t]) + struct.pack(">H", len(payload)) + payload


def reader_input(stream, schedule=b"", end=0, try_first=True):
    control = (len(schedule) << 3) | (4 if try_first else 0) | end
    return bytes([control]) + schedule + stream


def frame_reader():
    key = bytes(range(32))
    dst = bytes(range(32, 64))
    session = (frame(1, key) + frame(3, dst + b"hello") + frame(5) + frame(10, b"echo") +
               frame(9, bytes(32)))
    write("frame_reader", "session-whole", reader_input(session))
    write("frame_reader", "session-small-reads", reader_input(session, bytes([1, 0, 3, 7, 0, 2])))
    write("frame_reader", "pop-register", reader_input(frame(1, key + b"\x01") + frame(9, bytes(range(32))),
                                                       bytes([5, 0, 40])))
    write("frame_reader", "bad-capability", reader_input(frame(1, key + b"\x02")))
    write("frame_reader", "short-register", reader_input(frame(1, key[:31]), try_first=False))
    write("frame_reader", "not-register", reader_input(frame(5) + frame(1, key)))
    write("frame_reader", "bad-magic", reader_input(frame(1, key) + bytes([0x34, 0xFE, 0x12, 0xDE, 3, 0, 1, 0])))
    write("frame_reader", "cut-payload", reader_input(frame(1, key) + MAGIC + bytes([3, 0, 5, 1, 2, 3]),
                                                      bytes([4])))
    write("frame_reader", "cut-header", reader_input(frame(1, key) + MAGIC[:3], bytes([2])))
    write("frame_reader", "header-then-end", reader_input(frame(1, key) + MAGIC + bytes([3, 0, 5])))
    write("frame_reader", "timeout", reader_input(frame(1, key) + frame(5), bytes([0, 9]), end=2))
    write("frame_reader", "closed", reader_input(frame(1, key) + frame(3, dst), end=3))
    big = frame(1, key) + frame(3, dst + bytes(65503)) + frame(5) + frame(3, dst + b"x" * 100)
    write("frame_reader", "largest-frame", reader_input(big, bytes([255, 0, 255, 17])))
    many = frame(1, key) + b"".join(frame(3, dst + bytes([i]) * 1000) for i in range(70))
    write("frame_reader", "more-than-a-buffer", reader_input(many, bytes([255]), try_first=True))


def stun():
    def msg(t, tid, attrs=b""):
        return struct.pack(">HHI", t, len(attrs), 0x2112A442) + tid + attrs

    def attr(t, v):
        return struct.pack(">HH", t, len(v)) + v + bytes((4 - len(v) % 4) % 4)

    tid = bytes(range(1, 13))
    v4 = bytes([0]) + bytes([192, 0, 2, 1]) + bytes(12) + struct.pack(">H", 54321)
    mapped = bytes([1]) + bytes(10) + b"\xff\xff" + bytes([198, 51, 100, 7]) + struct.pack(">H", 3478)
    v6 = bytes([2]) + bytes([0x20, 0x01, 0x0d, 0xb8] + list(range(12))) + struct.pack(">H", 1)
    write("stun", "binding-v4", v4 + msg(0x0001, tid))
    write("stun", "binding-mapped", mapped + msg(0x0001, tid))
    write("stun", "binding-v6", v6 + msg(0x0001, tid))
    write("stun", "binding-bad-address", bytes([3 | (7 << 2)]) + bytes(18) + msg(0x0001, tid))
    write("stun", "binding-attrs", v4 + msg(0x0001, tid, attr(0x8022, b"client") + attr(0x0024, bytes(4)) +
                                          attr(0x8028, bytes(4))))
    write("stun", "binding-trailing", v6 + msg(0x0001, tid) + b"junk" * 10)
    write("stun", "indication", v4 + msg(0x0011, tid))
    write("stun", "success", v4 + msg(0x0101, tid, attr(0x0020, bytes(8))))
    write("stun", "other-method", v4 + msg(0x0003, tid))
    write("stun", "bad-cookie", v4 + struct.pack(">HHI", 1, 0, 0x2112A443) + tid)
    write("stun", "truncated", v4 + struct.pack(">HHI", 1, 8, 0x2112A442) + tid + bytes(4))
    write("stun", "bad-attribute", v4 + struct.pack(">HHI", 1, 8, 0x2112A442) + tid + struct.pack(">HH", 1, 5) +
          bytes(4))
    write("stun", "short", v4 + msg(0x0001, tid)[:19])


def negotiate():
    proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"
    cases = {
        "prometheus": (proto + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
                       "gzip", "0.5"),
        "text": ("text/plain; version=0.0.4", "gzip, identity", "1"),
        "proto-text": (proto + ";encoding=text", "identity;q=0, gzip;q=0.2", "0.125"),
        "compact": (proto + "; encoding=compact-text; q=1", "*;q=0.3, gzip;q=0", "1.000"),
        "quoted": ('text/plain;version="0.0.4";q="0.9", ' + proto + ';encoding="delimited";q=0.91',
                   "GZIP;Q=0.9, *", "0."),
        "wildcards": ("*/*, text/*;q=0.5, application/*", "identity;q=0.001, *;q=0", "0.001"),
        "zero": ("text/plain;q=0, " + proto + ";encoding=delimited;q=0", "*;q=0", "0"),
        "empty": ("", "", ""),
        "openmetrics": ("application/openmetrics-text;version=1.0.0,text/plain;version=1.0.0;q=0.5",
                        "br, deflate;q=0.5", "0.999"),
    }
    for name, (accept, enc, weight) in cases.items():
        write("negotiate", name, "\n".join([accept, enc, weight]).encode())


def popkey():
    import base64
    key = bytes(range(100, 132))
    write("popkey", "key", b"\x00" + base64.b64encode(key))
    text = base64.b64encode(key).decode()
    write("popkey", "key-line-breaks", b"\x00" + (text[:20] + "\r\n" + text[20:] + "\n").encode())
    write("popkey", "short", b"\x00" + base64.b64encode(key[:31]))
    write("popkey", "two-pad", b"\x00" + base64.b64encode(b"A"))
    write("popkey", "one-pad", b"\x00" + base64.b64encode(b"AB"))
    write("popkey", "illegal", b"\x00" + b"QUJD!A==")
    write("popkey", "unfinished", b"\x00" + b"QUJDQQ")
    write("popkey", "after-padding", b"\x00" + b"QQ==QUJD")
    write("popkey", "low-bits", b"\x00" + b"QR==")
    material = bytes(range(0, 32)) + bytes(range(64, 96)) + bytes(range(128, 160)) + bytes(32) + bytes([77])
    write("popkey", "proof", b"\x01" + material)
    write("popkey", "proof-clamped", b"\x01" + b"\xff" * 64 + bytes(32) + b"\x09" * 32 + bytes([255]))


def flags():
    cases = {
        "all": ["--addr=127.0.0.1:0", "-tls-cert", "c.pem", "--tls-key=k.pem", "-metrics-addr=",
                "--pop-key", "AAAA", "-pop-enforce", "--region-id=eu-1", "-stun-listen", ":0"],
        "bool-values": ["-pop-enforce=false", "--pop-enforce=T", "-pop-enforce=0"],
        "stop-at-word": ["-addr", ":1", "serve", "now"],
        "stray-flag": ["--pop-enforce", "0", "--addr", "127.0.0.1:7000"],
        "stray-flag-later": ["-region-id=x", "serve", "now", "-stun-listen="],
        "dash-word": ["-addr", ":1", "-", "-h"],
        "double-dash": ["--", "-addr=:1"],
        "help": ["-region-id", "x", "-h"],
        "unknown": ["-nope"],
        "missing-value": ["-region-id"],
        "bad-bool": ["-pop-enforce=yes"],
        "bad-syntax": ["---addr=x"],
        "empty": [""],
    }
    for name, args in cases.items():
        write("flags", name, "\0".join(args).encode())


def metrics_http():
    cases = {
        "get": "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "keep-alive-two": ("GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"
                           "HEAD /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"),
        "proto": ("GET http://h/metrics HTTP/1.1\r\nAccept: application/vnd.google.protobuf;"
                  "proto=io.prometheus.client.MetricFamily;encoding=delimited\r\n\r\n"),
        "not-found": "GET / HTTP/1.0\r\n\r\nGET /metrics/ HTTP/1.1\r\n\r\n",
        "post-body": "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "chunked": "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "big-header": "GET /metrics HTTP/1.1\r\nX-Pad: " + "a" * 9000 + "\r\n\r\n",
        "big-body": "POST /metrics HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + "b" * 5000,
        "garbage": "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1",
        "cut": "GET /metrics HTTP/1.1\r\nHost",
    }
    for name, text in cases.items():
        write("metrics_http", name, text.encode("latin-1"))


def allow_list():
    import base64
    k1, k2 = bytes(range(32)), bytes(range(32, 64))
    b64 = base64.b64encode(k1).decode()
    cases = {
        "keys": "# team\n\n" + b64 + " alice\n" + k2.hex() + "\tbob\n",
        "crlf-upper": "  " + k2.hex().upper() + "\r\n# x\r\n" + b64,
        "duplicate": b64 + "\n" + k1.hex() + "\n",
        "empty": "",
        "bad-hex": k2.hex()[:10] + "g" + k2.hex()[11:] + "\n",
        "bad-base64": b64[:5] + "*" + b64[6:] + "\n",
        "unpadded": b64[:43] + "A\n",
        "nul": b64 + "\n\0\n",
        "word": "\n\nhello world\n",
    }
    for name, text in cases.items():
        write("allow_list", name, text.encode("latin-1"))


def relay_map():
    import base64
    key = base64.b64encode(bytes(range(32))).decode()
    cases = {
        "full": '{"version": 1, "relays": [{"region": "eu-west", "addr": "relay-1.example.net:8443", '
                '"stun": "relay-1.example.net:3478", "tls": true, "server_name": "relay.example.net", '
                '"relay_key": "' + key + '", "weight": 2}, {"region": "us", "addr": "10.0.0.2:443"}, '
                '{"region": "v6", "addr": "[::1]:8443", "tls": false, "stun": null}]}',
        "one": '{"relays": [{"region": "a", "addr": "h:1"}]}',
        "repeat-region": '{"relays": [{"region": "a", "addr": "h:1"}, {"region": "a", "addr": "h:2"}]}',
        "region-of-three": '{"relays": [{"region": "a", "addr": "h:1"}, {"region": "b", "addr": "h:2"}, '
                           '{"region": "a", "addr": "h:3", "stun": "h:3478"}, {"region": "a", "addr": "[::1]:1"}]}',
        "repeat-addr-in-region": '{"relays": [{"region": "a", "addr": "h:1"}, {"region": "a", "addr": "H:1"}]}',
        "repeat-addr": '{"relays": [{"region": "a", "addr": "h:1"}, {"region": "b", "addr": "H:1"}]}',
        "missing-addr": '{"relays": [{"region": "a"}]}',
        "bad-key": '{"relays": [{"region": "a", "addr": "h:1", "relay_key": "AAAA"}]}',
        "no-host": '{"relays": [{"region": "a", "addr": ":1"}]}',
        "empty-list": '{"relays": []}',
        "not-object": '[1, 2]',
        "cut": '{"relays": [{"region": "a", "addr": "h:1"',
        "unicode": '{"relays": [{"region": "\u00e9", "addr": "h\u00e9:1"}]}',
    }
    for name, text in cases.items():
        write("relay_map", name, text.encode("utf-8"))


def backplane():
    def header(kind, relay=0x0123456789ABCDEF, version=1):
        return bytes([version, kind]) + struct.pack(">Q", relay)

    def frame(src, dst, data):
        return bytes([src]) * 32 + bytes([dst]) * 32 + struct.pack(">H", len(data)) + data

    def update(op, key, t):
        return bytes([op]) + bytes([key]) * 32 + struct.pack(">Q", t)

    cases = {
        "batch": header(1) + frame(1, 2, b"hello") + frame(3, 4, b"") + frame(1, 2, bytes(300)),
        "batch-largest-frame": header(1) + frame(5, 6, bytes(65503)),
        "presence": header(2) + update(1, 7, 1734500000000000000) + update(2, 8, 5) + update(3, 9, 6),
        "heartbeat": header(3),
        "sync-request": header(4),
        "truncated-frame": header(1) + frame(1, 2, b"abc")[:-1],
        "long-frame": header(1) + bytes(64) + struct.pack(">H", 65504) + bytes(65504),
        "bad-op": header(2) + bytes([4]) + bytes(40),
        "relay-zero": header(3, relay=0),
        "version-2": header(3, version=2),
    }
    for name, data in cases.items():
        write("backplane", name, data)


if __name__ == "__main__":
    for gen in (frame_reader, stun, negotiate, popkey, flags, metrics_http, allow_list, relay_map, backplane):
        gen()
    sys.exit(0)
