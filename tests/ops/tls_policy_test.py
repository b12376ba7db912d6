#!/usr/bin/env python3
"""Checks the relay's TLS policy from outside, as a scanner sees it, with an
RSA and with an ECDSA certificate:

    tls_policy_test.py VORN_BINARY

With `openssl s_client`: each allowed TLS 1.2 suite (ECDHE with AES-GCM or
ChaCha20-Poly1305, for the certificate's key type) and each of the three
TLS 1.3 suites is accepted; every other suite the client library knows is
refused; the groups X25519, P-256 and P-384 are accepted and every other
one refused; the server's order wins over the client's; TLS 1.1 and
renegotiation fail. With sslscan (when installed): the accepted suites and
groups it finds are exactly the allowed ones, and nothing below TLS 1.2.
"""
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

OPENSSL = shutil.which("openssl")
SSLSCAN = shutil.which("sslscan")

TLS12 = {
    "rsa": ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"],
    "ecdsa": ["ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"],
}
TLS13 = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]
TLS13_OTHER = ["TLS_AES_128_CCM_SHA256", "TLS_AES_128_CCM_8_SHA256"]
GROUPS = ["X25519", "P-256", "P-384"]
GROUP_NAMES = {"X25519": "X25519", "P-256": "prime256v1", "P-384": "secp384r1"}
GROUPS_OTHER = ["P-521", "X448", "ffdhe2048", "ffdhe3072", "ffdhe4096", "ffdhe6144", "ffdhe8192"]

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(args, stdin_text="", timeout=20):
    r = subprocess.run(args, input=stdin_text, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def s_client(port, *args, stdin_text=""):
    """One handshake; returns (negotiated cipher or None, output)."""
    rc, out = run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "relay.test",
                   "-no_ign_eof", *args], stdin_text)
    m = re.search(r"^New, TLSv1\.[23], Cipher is (\S+)", out, re.M)
    return (m.group(1) if m and rc == 0 else None), out


def temp_key(out):
    """The key exchange group s_client reports, e.g. "X25519" or "prime256v1"."""
    m = re.search(r"^Server Temp Key: (?:ECDH, )?([^,]+),", out, re.M)
    return m.group(1) if m else None


def make_cert(dirname, kind):
    key = os.path.join(dirname, f"{kind}.key")
    cert = os.path.join(dirname, f"{kind}.pem")
    newkey = ["-newkey", "rsa:2048"] if kind == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    rc, out = run([OPENSSL, "req", "-x509", *newkey, "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                   "-subj", "/CN=relay.test"], timeout=60)
    if rc != 0:
        sys.exit(f"openssl req: {out}")
    return cert, key


class Relay:
    def __init__(self, binary, cert, key):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
        self.proc = subprocess.Popen(
            [binary, "--addr", "127.0.0.1:0", "--stun-listen", "", "--metrics-addr", "",
             "--tls-cert", cert, "--tls-key", key],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in self.proc.stderr], daemon=True).start()
        deadline = time.monotonic() + 30
        self.port = None
        while self.port is None and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
        if self.port is None:
            self.stop()
            sys.exit(f"vorn did not start listening (exit status {self.proc.poll()})")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


def all_tls12_ciphers():
    rc, out = run([OPENSSL, "ciphers", "-tls1_2", "ALL:COMPLEMENTOFALL:@SECLEVEL=0"])
    return [c for c in out.strip().split(":") if c and not c.startswith("TLS_")]


def check_openssl(port, kind):
    allowed = TLS12[kind]
    for c in allowed:
        got, _ = s_client(port, "-tls1_2", "-cipher", c)
        check(got == c, f"{kind}: TLS 1.2 {c} accepted (got {got})")
    others = [c for c in all_tls12_ciphers() if c not in allowed]
    got, _ = s_client(port, "-tls1_2", "-cipher", ":".join(others) + ":@SECLEVEL=0")
    check(got is None, f"{kind}: every other TLS 1.2 suite ({len(others)}) refused (got {got})")
    for c in TLS13:
        got, _ = s_client(port, "-tls1_3", "-ciphersuites", c)
        check(got == c, f"{kind}: TLS 1.3 {c} accepted (got {got})")
    got, _ = s_client(port, "-tls1_3", "-ciphersuites", ":".join(TLS13_OTHER))
    check(got is None, f"{kind}: TLS 1.3 CCM suites refused (got {got})")

    # In TLS 1.2 a client's groups also name the curves it takes ECDSA
    # signatures on, so the TLS 1.2 groups are checked with RSA only.
    for version in ("-tls1_2", "-tls1_3") if kind == "rsa" else ("-tls1_3",):
        for g in GROUPS:
            got, out = s_client(port, version, "-groups", g)
            k = temp_key(out)
            check(got is not None and k == GROUP_NAMES[g], f"{kind}: {version} group {g} accepted (key {k})")
        for g in GROUPS_OTHER:
            got, _ = s_client(port, version, "-groups", g)
            check(got is None, f"{kind}: {version} group {g} refused (got {got})")

    # The client lists the suites in the reverse of the relay's order.
    got, _ = s_client(port, "-tls1_2", "-cipher", ":".join(reversed(allowed)))
    check(got == allowed[0], f"{kind}: TLS 1.2 server preference (got {got})")
    got, _ = s_client(port, "-tls1_3", "-ciphersuites", ":".join(reversed(TLS13)))
    check(got == TLS13[0], f"{kind}: TLS 1.3 server preference (got {got})")

    got, out = s_client(port, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
    check(got is None, f"{kind}: TLS 1.1 refused (got {got})")

    # "R" asks s_client to renegotiate; the relay refuses, and the
    # connection ends without a second handshake.
    rc, out = run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2", "-no_ign_eof"],
                  stdin_text="R\n")
    refused = "RENEGOTIATING" in out and "no renegotiation" in out
    check(refused, f"{kind}: renegotiation refused" + ("" if refused else f"\n{out[-600:]}"))


def check_sslscan(port, kind):
    rc, out = run([SSLSCAN, "--no-colour", "--xml=-", "--no-heartbleed", "--no-fallback",
                   f"127.0.0.1:{port}"], timeout=180)
    xml = out[out.find("<?xml"):out.rfind("</document>") + len("</document>")]
    try:
        doc = ET.fromstring(xml)
    except ET.ParseError as e:
        check(False, f"{kind}: sslscan output parses ({e})")
        return
    ciphers = {(c.get("sslversion"), c.get("cipher")) for c in doc.iter("cipher")}
    want = {("TLSv1.2", c) for c in TLS12[kind]} | {("TLSv1.3", c) for c in TLS13}
    # sslscan names TLS 1.3 suites by their IANA names, like OpenSSL.
    check(ciphers == want, f"{kind}: sslscan accepted suites {sorted(ciphers)}")
    groups = {(g.get("sslversion"), g.get("name").lower()) for g in doc.iter("group")}
    names = {g for _, g in groups}
    allowed = {"x25519", "secp256r1 (nist p-256)", "secp384r1 (nist p-384)", "secp256r1", "secp384r1",
               "p-256", "p-384"}
    check(names and names <= allowed and len(names) >= 3, f"{kind}: sslscan accepted groups {sorted(groups)}")
    enabled = {p.get("type") + p.get("version") for p in doc.iter("protocol") if p.get("enabled") == "1"}
    check(enabled == {"tls1.2", "tls1.3"}, f"{kind}: sslscan protocols {sorted(enabled)}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not OPENSSL:
        sys.exit("openssl not found (scripts/install-deps.sh installs it)")
    with tempfile.TemporaryDirectory() as d:
        for kind in ("rsa", "ecdsa"):
            cert, key = make_cert(d, kind)
            relay = Relay(sys.argv[1], cert, key)
            try:
                check_openssl(relay.port, kind)
                if SSLSCAN:
                    check_sslscan(relay.port, kind)
                else:
                    print(f"{kind}: sslscan not installed; its checks are left out")
            finally:
                relay.stop()
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")


if __name__ == "__main__":
    main()
