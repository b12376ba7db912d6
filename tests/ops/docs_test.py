#!/usr/bin/env python3
"""Keeps the README true to the program it describes, by running the real
relay on loopback and comparing:

    docs_test.py SOURCE_DIR VORN_BINARY

- metrics: every family the relay exposes under qel_vorn_ is in the
  README's metric tables with its type and the label values it exposes
  from the start, and every family the tables list is exposed;
- flags: the README's flag table lists exactly the flags of `vorn -h`;
- start-up: the lines of the README's sample start come in the order the
  program writes them (the metrics line, whose place varies, only has to
  be there); and the README's list of start-up lines is complete and in
  order: three starts that between them write every line (PoP, the
  warnings, the region, the allow list, the limits, TLS, STUN) write only
  lines of the list, in its order, and together all of them;
- environment: every variable `vorn -h` names, every variable of the
  manual page's ENVIRONMENT section (packaging/vorn.h2m) and every variable
  of the README's flag table are the same set.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_vorn(binary):
    """Runs vorn with STUN, metrics and a region id; returns (scrape text,
    log lines without date and time)."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    env["VORN_REGION_ID"] = "eu-west-1"
    proc = subprocess.Popen([binary, "--addr", "127.0.0.1:0", "--stun-listen", "127.0.0.1:0",
                             "--metrics-addr", f"127.0.0.1:{port}"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    text = None
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                    text = r.read().decode()
                break
            except OSError:
                time.sleep(0.1)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            _, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate(timeout=10)
    if text is None:
        fail(f"no scrape from vorn on 127.0.0.1:{port}:\n{err}")
    lines = [l[20:] for l in err.splitlines() if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", l)]
    return text, lines


def exposed_families(text):
    """{name: (type, {label: set of values})} of the qel_vorn_ families."""
    fams = {}
    for line in text.splitlines():
        m = re.match(r"# TYPE (qel_vorn_\w+) (\w+)", line)
        if m:
            fams[m.group(1)] = (m.group(2), {})
            continue
        m = re.match(r"(qel_vorn_\w+)(\{(.*)\})? ", line)
        if m and m.group(1) in fams:
            for k, v in re.findall(r'(\w+)="([^"]*)"', m.group(3) or ""):
                fams[m.group(1)][1].setdefault(k, set()).add(v)
    return fams


def readme_families(readme):
    """{name: (type, {label: set of listed values})} from the metric tables."""
    fams = {}
    for line in readme.splitlines():
        m = re.match(r"\| `(qel_vorn_\w+)` \| (\w+) \|([^|]*)\|", line)
        if not m:
            continue
        labels = {}
        for part in re.finditer(r"`(\w+)`(?::((?:\s*`\w+`,?)+))?", m.group(3)):
            labels[part.group(1)] = set(re.findall(r"`(\w+)`", part.group(2) or ""))
        fams[m.group(1)] = (m.group(2), labels)
    return fams


def check_metrics(readme, text):
    exposed = exposed_families(text)
    listed = readme_families(readme)
    if not exposed:
        fail("the scrape has no qel_vorn_ family")
    for name in sorted(set(exposed) | set(listed)):
        if name not in listed:
            fail(f"{name} is exposed but not in the README's metric tables")
        if name not in exposed:
            fail(f"{name} is in the README's metric tables but not exposed")
        etype, elabels = exposed[name]
        ltype, llabels = listed[name]
        if etype != ltype:
            fail(f"{name}: the README says {ltype}, the relay exposes {etype}")
        if set(elabels) != set(llabels):
            fail(f"{name}: the README lists labels {sorted(llabels)}, the relay exposes {sorted(elabels)}")
        for label, values in llabels.items():
            # A label listed without values repeats the row above; values
            # that exist from the start must be exactly the listed ones.
            if values and values != elabels[label]:
                fail(f"{name}{{{label}}}: the README lists {sorted(values)}, the relay exposes "
                     f"{sorted(elabels[label])} from the start")
    print(f"metrics: {len(exposed)} families match the README")


def check_flags(readme, binary):
    r = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=30)
    flags = set(re.findall(r"^  -([\w-]+)", r.stdout, re.M))
    if not flags:
        fail(f"no flags in the usage:\n{r.stdout}")
    section = readme.split("## Running the relay", 1)[1].split("\n## ", 1)[0]
    listed = set(re.findall(r"^\| `--([\w-]+)` \|", section, re.M))
    if flags != listed:
        fail(f"the README's flag table lists {sorted(listed)}, `vorn -h` lists {sorted(flags)}")
    print(f"flags: {sorted(flags)}")


def check_startup(readme, lines):
    m = re.search(r"A normal start looks like:\n\n```\n(.*?)```", readme, re.S)
    if not m:
        fail("no sample start in the README")
    sample = [l[20:] for l in m.group(1).splitlines() if l.strip()]
    addr = r"(\[::\]|127\.0\.0\.1|0\.0\.0\.0):\d+"

    def shape(line):
        # The loop count and its source depend on the machine.
        line = re.sub(r"^vorn \d+ event loops \(.*\)$", "vorn N event loops (SOURCE)", line)
        return re.sub(addr, "ADDR", line)

    got = [shape(l) for l in lines]
    want = [shape(l) for l in sample]
    relay_got = [l for l in got if not l.startswith("metrics:")][:len([l for l in want if not l.startswith("metrics:")])]
    relay_want = [l for l in want if not l.startswith("metrics:")]
    if relay_got != relay_want:
        fail(f"the README's start-up lines {relay_want} differ from the program's {relay_got}")
    for l in want:
        if l.startswith("metrics:") and l not in got:
            fail(f"the README's line {l!r} is not among the program's {got}")
    print(f"start-up: {len(want)} lines as in the README")


def startup_items(readme):
    """The README's list of start-up lines, as (text, regular expression):
    "<placeholder>" stands for any text, "..." for the rest of the line."""
    m = re.search(r"The relay's own start-up lines always come in this order.*?\n\n(.*?)\n\n", readme, re.S)
    if not m:
        fail("no list of start-up lines in the README")
    items = []
    for line in m.group(1).splitlines():
        b = re.match(r"- `([^`]+)`", line)
        if not b:
            fail(f"not an item of the start-up list: {line!r}")
        pattern = re.escape(b.group(1))
        pattern = re.sub(r"<[^>]+>", ".+?", pattern).replace(re.escape("..."), ".*")
        items.append((b.group(1), re.compile(pattern)))
    return items


def start_lines(binary, args, env, until):
    """Starts vorn, waits (30 s at most) for a line containing `until`, stops
    it and returns its log lines (without date and time) up to that line."""
    with tempfile.TemporaryFile("w+") as err:
        full = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
        full.update(env)
        proc = subprocess.Popen([binary] + args, env=full, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, text=True)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and proc.poll() is None:
                err.seek(0)
                if until in err.read():
                    break
                time.sleep(0.05)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        err.seek(0)
        text = err.read()
    lines = [l[20:] for l in text.splitlines() if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", l)]
    ends = [i for i, l in enumerate(lines) if until in l]
    if not ends:
        fail(f"vorn {' '.join(args)} never logged {until!r}:\n{text}")
    return lines[:ends[0] + 1]


def check_startup_list(readme, binary):
    items = startup_items(readme)
    good_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="
    quiet = ["--addr", "127.0.0.1:0", "--metrics-addr", "", "--stun-listen", ""]
    with tempfile.TemporaryDirectory() as tmp:
        cert, key, keys = (os.path.join(tmp, n) for n in ("cert.pem", "key.pem", "allow-keys"))
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "1", "-subj", "/CN=relay", "-keyout", key, "-out", cert],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            fail(f"openssl req: {r.stderr}")
        with open(keys, "w") as f:
            f.write("11" * 32 + "\n")
        starts = [
            # Everything on, grace mode from a variable that reads as true.
            (["--addr", "127.0.0.1:0", "--stun-listen", "127.0.0.1:0", "--metrics-addr", "",
              "--tls-cert", cert, "--tls-key", key, "--tls-reload-interval=1m", "--max-clients=10",
              "--event-loops=1"],
             {"VORN_POP_KEY": good_key, "VORN_POP_ENFORCE": "true", "VORN_REGION_ID": "eu-west-1",
              "VORN_ALLOW_KEYS": keys},
             "vorn STUN responder listening on "),
            # Enforce mode without a key, no region id.
            (quiet + ["--pop-enforce"], {}, " listening on "),
            # A variable that reads as true, without a key.
            (quiet, {"VORN_POP_ENFORCE": "yes"}, " listening on "),
        ]
        used = set()
        for args, env, until in starts:
            at = -1
            for line in start_lines(binary, args, env, until):
                if line.startswith("metrics:"):
                    continue
                found = [i for i, (_, rx) in enumerate(items) if rx.fullmatch(line)]
                if not found:
                    fail(f"the start-up line {line!r} is not in the README's list")
                if found[0] <= at:
                    fail(f"the start-up line {line!r} comes after {items[at][0]!r}, "
                         f"not before it as the README's list has it")
                at = found[0]
                used.add(at)
    unused = [items[i][0] for i in range(len(items)) if i not in used]
    if unused:
        fail(f"the README lists start-up lines the program did not write: {unused}")
    print(f"start-up list: {len(items)} lines, complete and in order")


def h2m_environment(src):
    """The variables of the manual page's ENVIRONMENT section."""
    with open(os.path.join(src, "packaging", "vorn.h2m")) as f:
        text = f.read()
    m = re.search(r"^\[environment\]\n(.*?)(?=^\[|\Z)", text, re.M | re.S)
    if not m:
        fail("packaging/vorn.h2m has no [environment] section")
    names = set()
    for line in re.findall(r"^\.B (.*)$", m.group(1), re.M):
        names.update(re.findall(r"VORN_\w+", line))
    return names


def check_environment(readme, binary, src):
    r = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=30)
    in_help = set(re.findall(r"VORN_\w+", r.stdout))
    in_man = h2m_environment(src)
    section = readme.split("## Running the relay", 1)[1].split("\n## ", 1)[0]
    in_readme = set()
    for row in re.findall(r"^\| `--[\w-]+` \|[^|]*\|([^|]*)\|", section, re.M):
        in_readme.update(re.findall(r"VORN_\w+", row))
    if not in_help:
        fail(f"no variable in the usage:\n{r.stdout}")
    if in_help - in_man:
        fail(f"the manual page's ENVIRONMENT lacks {sorted(in_help - in_man)}, which `vorn -h` names")
    if in_help - in_readme:
        fail(f"the README's flag table lacks {sorted(in_help - in_readme)}, which `vorn -h` names")
    if in_man != in_readme:
        fail(f"the manual page's ENVIRONMENT lists {sorted(in_man)}, the README's flag table {sorted(in_readme)}")
    print(f"environment: {sorted(in_man)}")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    src, binary = sys.argv[1], sys.argv[2]
    with open(os.path.join(src, "README.md")) as f:
        readme = f.read()
    text, lines = run_vorn(binary)
    check_metrics(readme, text)
    check_flags(readme, binary)
    check_startup(readme, lines)
    check_startup_list(readme, binary)
    check_environment(readme, binary, src)
    return 0


if __name__ == "__main__":
    sys.exit(main())
