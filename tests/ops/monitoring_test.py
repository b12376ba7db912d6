#!/usr/bin/env python3
"""Checks the alerting rules and the Grafana dashboard against promtool and
against the metrics that the real relay exposes.

    monitoring_test.py rules     SOURCE_DIR VORN_BINARY
    monitoring_test.py dashboard SOURCE_DIR VORN_BINARY
    monitoring_test.py selftest

rules: promtool check rules and promtool test rules on the rule file, then
every expression is checked against what vorn exposes (below), and every
label an annotation names ({{ $labels.x }}) must be one its expression
keeps.
dashboard: every PromQL expression of the dashboard must parse (promtool,
through a generated rule file) and pass the same check, and every label a
legend names ({{x}}) must be one its expression keeps.
The check of an expression against vorn: every metric it selects is
exposed; every label value an equality or a plain alternation selects is
exposed; every grouping label (by, without, on, ignoring, group_left,
group_right) is a label of a metric the expression selects or one that
Prometheus adds (job, instance).
selftest: the checks reject expressions that are wrong in each of these
ways, against a fixed list of series.

Without promtool the test fails, since scripts/install-deps.sh installs it
(Debian package prometheus); with VORN_SKIP_OPTIONAL=1, the setting that
leaves it uninstalled, the checks that need no promtool run and the test
then exits 77 (skipped).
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


class CheckFailed(Exception):
    pass


def fail(msg):
    raise CheckFailed(msg)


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


GROUPING = r'\b(by|without|on|ignoring|group_left|group_right)\s*\(([^)]*)\)'
AGGREGATIONS = r'\b(sum|avg|min|max|count|group|stddev|stdvar|topk|bottomk|quantile|count_values)\b\s*(\b(by|without)\b\s*\(([^)]*)\))?\s*\('


def blank_strings(expr):
    return re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'', lambda m: "\0" * len(m.group(0)), expr)


def grouping_labels(expr):
    """Every label named in a grouping clause of the expression."""
    out = set()
    for m in re.finditer(GROUPING, blank_strings(expr)):
        out.update(l.strip() for l in m.group(2).split(",") if l.strip())
    return out


def result_labels(expr, exposed):
    """The labels the expression's result can carry: without aggregation,
    those of the series it selects; with aggregation, only those kept by
    `by (...)` and added by group_left/group_right (an aggregation with
    `without` keeps what it does not name)."""
    e = blank_strings(expr)
    selected = set(TARGET_LABELS)
    for name, _ in selectors(expr):
        selected.update(k for k, _ in exposed.get(name, set()))
    aggs = list(re.finditer(AGGREGATIONS, e))
    if not aggs:
        return selected
    kept = set()
    for m in aggs:
        labels = {l.strip() for l in (m.group(4) or "").split(",") if l.strip()}
        if m.group(3) == "by":
            kept |= labels
        elif m.group(3) == "without":
            kept |= selected - labels
    for m in re.finditer(r'\b(group_left|group_right)\s*\(([^)]*)\)', e):
        kept.update(l.strip() for l in m.group(2).split(",") if l.strip())
    return kept


def check_templates(expr, text, pattern, exposed, what):
    """Every label that `text` names through `pattern` is one the result of
    `expr` keeps."""
    keeps = result_labels(expr, exposed)
    for label in re.findall(pattern, text or ""):
        if label not in keeps:
            fail(f"{what}: {text!r} names label {label!r}, which {expr!r} does not keep (it keeps {sorted(keeps)})")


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
        known = set(TARGET_LABELS)
        for name, _ in sels:
            known.update(k for k, _ in exposed.get(name, set()))
        for label in grouping_labels(expr):
            if label not in known:
                fail(f"{what}: grouping label {label!r} is not a label of any metric in {expr!r}")
    return seen


def rules(src, binary):
    d = os.path.join(src, "contrib", "prometheus")
    if PROMTOOL:
        promtool("check", "rules", "vorn.rules.yml", cwd=d)
        promtool("test", "rules", "vorn.rules.test.yml", cwd=d)
    with open(os.path.join(d, "vorn.rules.yml")) as f:
        rules = [r for g in yaml.safe_load(f)["groups"] for r in g["rules"]]
    exposed = scrape_vorn(binary)
    seen = check_rules(rules, exposed)
    print(f"rules: {len(rules)} expressions over {sorted(seen)}")


def check_rules(rules, exposed):
    seen = check_against_vorn([r["expr"] for r in rules], exposed, "vorn.rules.yml")
    for r in rules:
        for key, text in r.get("annotations", {}).items():
            check_templates(r["expr"], text, r'\$labels\.(\w+)', exposed, f"{r.get('alert')} {key}")
    return seen


def dashboard_exprs(dash, legends=None):
    """The dashboard's expressions; `legends`, when given, gets a
    (panel title, expression, legend format) for every target."""
    exprs = []

    def walk(panels):
        for p in panels:
            for t in p.get("targets", []):
                if t.get("expr"):
                    exprs.append(t["expr"])
                    if legends is not None:
                        legends.append((p.get("title"), t["expr"], t.get("legendFormat", "")))
            walk(p.get("panels", []))

    walk(dash["panels"])
    for var in dash.get("templating", {}).get("list", []):
        q = var.get("query")
        q = q.get("query") if isinstance(q, dict) else q
        if var.get("type") == "query" and q:
            m = re.fullmatch(r"\s*label_values\((.*),\s*\w+\)\s*", q)
            exprs.append(m.group(1) if m else q)
    return exprs


# Grafana's variables, replaced by values of the right kind.
GRAFANA_VARS = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h",
                "${job}": "vorn", "$job": "vorn", "${instance}": ".*", "$instance": ".*"}


def substitute(e):
    for k, v in GRAFANA_VARS.items():
        e = e.replace(k, v)
    if "$" in e:
        fail(f"unknown dashboard variable in {e!r}")
    return e


def dashboard(src, binary):
    with open(os.path.join(src, "contrib", "grafana", "vorn.json")) as f:
        dash = json.load(f)
    legends = []
    raw = dashboard_exprs(dash, legends)
    if not raw:
        fail("the dashboard has no PromQL expression")
    exprs = [substitute(e) for e in raw]
    if PROMTOOL:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "dashboard.rules.yml")
            with open(path, "w") as f:
                yaml.safe_dump({"groups": [{"name": "dashboard", "rules": [
                    {"record": f"dashboard:expr{i}", "expr": e} for i, e in enumerate(exprs)]}]}, f)
            promtool("check", "rules", path)
    exposed = scrape_vorn(binary)
    seen = check_dashboard(exprs, legends, exposed)
    print(f"dashboard: {len(exprs)} expressions over {sorted(seen)}")


def check_dashboard(exprs, legends, exposed):
    seen = check_against_vorn(exprs, exposed, "vorn.json")
    for title, expr, legend in legends:
        check_templates(substitute(expr), legend, r'\{\{\s*(\w+)\s*\}\}', exposed, f"panel {title!r} legend")
    return seen


def selftest():
    """The checks against a fixed list of series: each good case passes and
    each bad one is refused."""
    exposed = {
        "qel_vorn_stun_drops_total": {("reason", "malformed"), ("reason", "overflow")},
        "qel_vorn_clients_active": set(),
        "process_start_time_seconds": set(),
    }
    rate = 'rate(qel_vorn_stun_drops_total{job="vorn"}[5m])'
    good_exprs = [
        f'sum by (instance, reason) ({rate})',
        f'sum by (instance) ({rate}) / on (instance) group_left() sum by (instance) (qel_vorn_clients_active)',
        'changes(process_start_time_seconds{job="vorn"}[1h]) > 2',
    ]
    bad_exprs = {
        "unknown metric": 'rate(qel_vorn_nonexistent_total[5m])',
        "unknown label value": 'qel_vorn_stun_drops_total{reason="no_such_reason"}',
        "unknown value in an alternation": 'qel_vorn_stun_drops_total{reason=~"overflow|no_such_reason"}',
        "unknown grouping label": f'sum by (instance, direction) ({rate})',
        "unknown label in on()": f'sum by (instance) ({rate}) / on (region) sum by (instance) (qel_vorn_clients_active)',
    }
    good_legends = [
        ("t", f'sum by (reason) ({rate})', "{{reason}}"),
        ("t", 'qel_vorn_clients_active{job="vorn"}', "{{instance}} clients"),
        ("t", f'sum({rate})', "all"),
        ("t", f'sum without (reason) ({rate})', "{{instance}}"),
    ]
    bad_legends = {
        "label an aggregation drops": ("t", f'sum by (reason) ({rate})', "{{instance}}"),
        "label no metric has": ("t", 'qel_vorn_clients_active{job="vorn"}', "{{reason}}"),
        "label removed by without": ("t", f'sum without (reason) ({rate})', "{{ reason }}"),
    }
    good_rules = [{"alert": "A", "expr": f'sum by (instance, reason) ({rate}) > 0',
                   "annotations": {"summary": "{{ $labels.instance }} {{ $labels.reason }} {{ $value }}"}}]
    bad_rules = {"annotation label the expression drops": [
        {"alert": "B", "expr": f'sum by (instance) ({rate}) > 0', "annotations": {"summary": "{{ $labels.reason }}"}}]}

    check_against_vorn(good_exprs, exposed, "good")
    check_dashboard([e for _, e, _ in good_legends], good_legends, exposed)
    check_rules(good_rules, exposed)
    cases = [(n, lambda e=e: check_against_vorn([e], exposed, "bad")) for n, e in bad_exprs.items()]
    cases += [(n, lambda l=l: check_dashboard([l[1]], [l], exposed)) for n, l in bad_legends.items()]
    cases += [(n, lambda r=r: check_rules(r, exposed)) for n, r in bad_rules.items()]
    for name, run in cases:
        try:
            run()
        except CheckFailed:
            continue
        fail(f"selftest: the check accepted an expression with an {name}")
    print(f"selftest: {len(cases)} bad cases refused")


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "selftest":
        try:
            selftest()
        except CheckFailed as e:
            print("FAIL: " + str(e))
            return 1
        return 0
    if len(sys.argv) != 4 or sys.argv[1] not in ("rules", "dashboard"):
        print(__doc__)
        return 2
    skip_optional = os.environ.get("VORN_SKIP_OPTIONAL") == "1"
    if PROMTOOL is None and not skip_optional:
        print("FAIL: promtool not installed: run scripts/install-deps.sh (Debian package prometheus), "
              "or set VORN_SKIP_OPTIONAL=1 to skip what needs it")
        return 1
    try:
        {"rules": rules, "dashboard": dashboard}[sys.argv[1]](sys.argv[2], sys.argv[3])
    except CheckFailed as e:
        print("FAIL: " + str(e))
        return 1
    if PROMTOOL is None:
        print("SKIP: promtool not installed (VORN_SKIP_OPTIONAL=1): the promtool checks did not run")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
