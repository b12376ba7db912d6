#!/usr/bin/env python3
"""Checks the alerting rules and the Grafana dashboard against promtool and
against the metrics that the real relay exposes.

    monitoring_test.py rules     SOURCE_DIR VORN_BINARY
    monitoring_test.py dashboard SOURCE_DIR VORN_BINARY

rules: promtool check rules and promtool test rules on the rule file, then
every metric and label value that the rules select must be exposed by vorn.
dashboard: every PromQL expression of the dashboard must parse (promtool,
through a generated rule file) and select only what vorn exposes.
Exits 77 (skipped) when promtool is absent.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import yaml

SKIP = 77
PROMTOOL = shutil.which("promtool")

# Labels that Prometheus adds to every scraped series.
TARGET_LABELS = {"job", "instance"}
# Series that Prometheus itself makes.
SYNTHETIC = {"up"}
KEYWORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left", "group_right",
            "offset", "bool", "inf", "nan"}


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def promtool(*args, cwd=None):
    r = subprocess.run([PROMTOOL, *args], cwd=cwd, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        fail(f"promtool {' '.join(args)}:\n{r.stdout}{r.stderr}")
    return r.stdout


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape_vorn(binary):
    """Runs vorn on loopback and returns {metric name: set of (label, value)}."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    proc = subprocess.Popen([binary, "--addr", "127.0.0.1:0", "--stun-listen", "127.0.0.1:0",
                             "--metrics-addr", f"127.0.0.1:{port}"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        text = None
        deadline = time.monotonic() + 30  # the endpoint retries a busy port after 2 s
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                    text = r.read().decode()
                break
            except OSError:
                time.sleep(0.1)
        if text is None:
            fail(f"no scrape from vorn on 127.0.0.1:{port} (exit status {proc.poll()})")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
    series = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'([a-zA-Z_:][\w:]*)(\{(.*)\})?\s', line)
        labels = series.setdefault(m.group(1), set())
        for k, v in re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(3) or ""):
            labels.add((k, v))
    return series


def selectors(expr):
    """The metric names an expression selects, each with its label matchers
    [(label, op, value)]. Function and aggregation names, keywords, grouping
    labels and durations are not names."""
    e = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'', lambda m: "\0" * len(m.group(0)), expr)
    # Removed parts become blanks of the same length, so that offsets in e
    # are offsets in expr.
    blank = lambda m: " " * len(m.group(0))
    e = re.sub(r'\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)', blank, e)
    e = re.sub(r'\[[^\]]*\]', blank, e)
    out = []
    for m in re.finditer(r'(?<![\w:.])([a-zA-Z_:][\w:]*)(\s*\{([^}]*)\})?', e):
        name = m.group(1)
        rest = e[m.end(1):]
        if name in KEYWORDS or (m.group(2) is None and re.match(r'\s*\(', rest)):
            continue
        matchers = []
        if m.group(2):
            body = expr[m.start(3):m.end(3)]
            matchers = re.findall(r'(\w+)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"', body)
        out.append((name, matchers))
    return out


def check_against_vorn(exprs, exposed, what):
    """Every selected name must be exposed, and every label value that an
    equality or a plain alternation selects must occur in the scrape (the
    relay exposes its known reasons and outcomes from the start)."""
    seen = set()
    for expr in exprs:
        sels = selectors(expr)
        if not sels:
            fail(f"{what}: no metric found in {expr!r}")
        for name, matchers in sels:
            seen.add(name)
            if name in SYNTHETIC:
                continue
            if name not in exposed:
                fail(f"{what}: {name} is not exposed by vorn (in {expr!r})")
            for label, op, value in matchers:
                if label in TARGET_LABELS or op not in ("=", "=~"):
                    continue
                for v in value.split("|") if op == "=~" else [value]:
                    if not re.fullmatch(r"\w+", v):
                        continue
                    if (label, v) not in exposed[name]:
                        fail(f"{what}: vorn exposes no {name}{{{label}=\"{v}\"}} (in {expr!r})")
    return seen


def rules(src, binary):
    d = os.path.join(src, "contrib", "prometheus")
    promtool("check", "rules", "vorn.rules.yml", cwd=d)
    promtool("test", "rules", "vorn.rules.test.yml", cwd=d)
    with open(os.path.join(d, "vorn.rules.yml")) as f:
        exprs = [r["expr"] for g in yaml.safe_load(f)["groups"] for r in g["rules"]]
    seen = check_against_vorn(exprs, scrape_vorn(binary), "vorn.rules.yml")
    print(f"rules: {len(exprs)} expressions over {sorted(seen)}")


def dashboard_exprs(dash):
    exprs = []

    def walk(panels):
        for p in panels:
            exprs.extend(t["expr"] for t in p.get("targets", []) if t.get("expr"))
            walk(p.get("panels", []))

    walk(dash["panels"])
    for var in dash.get("templating", {}).get("list", []):
        q = var.get("query")
        q = q.get("query") if isinstance(q, dict) else q
        if var.get("type") == "query" and q:
            m = re.fullmatch(r"\s*label_values\((.*),\s*\w+\)\s*", q)
            exprs.append(m.group(1) if m else q)
    return exprs


def dashboard(src, binary):
    with open(os.path.join(src, "contrib", "grafana", "vorn.json")) as f:
        dash = json.load(f)
    raw = dashboard_exprs(dash)
    if not raw:
        fail("the dashboard has no PromQL expression")
    # Grafana's variables, replaced by values of the right kind.
    subst = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h",
             "${job}": "vorn", "$job": "vorn", "${instance}": ".*", "$instance": ".*"}
    exprs = []
    for e in raw:
        for k, v in subst.items():
            e = e.replace(k, v)
        if "$" in e:
            fail(f"unknown dashboard variable in {e!r}")
        exprs.append(e)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dashboard.rules.yml")
        with open(path, "w") as f:
            yaml.safe_dump({"groups": [{"name": "dashboard", "rules": [
                {"record": f"dashboard:expr{i}", "expr": e} for i, e in enumerate(exprs)]}]}, f)
        promtool("check", "rules", path)
    seen = check_against_vorn(exprs, scrape_vorn(binary), "vorn.json")
    print(f"dashboard: {len(exprs)} expressions over {sorted(seen)}")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("rules", "dashboard"):
        print(__doc__)
        return 2
    if PROMTOOL is None:
        print("SKIP: promtool not installed (Debian package prometheus)")
        return SKIP
    {"rules": rules, "dashboard": dashboard}[sys.argv[1]](sys.argv[2], sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
