#!/usr/bin/env python3
"""Checks the Debian package and the systemd unit.

    package_test.py build   SOURCE_DIR BUILD_DIR
    package_test.py deb     SOURCE_DIR BUILD_DIR
    package_test.py lintian SOURCE_DIR BUILD_DIR
    package_test.py unit    SOURCE_DIR BUILD_DIR

build: builds the package with CPack into BUILD_DIR/ops-package, once for
the two checks that follow (a ctest fixture).
deb: inspects that package (dpkg-deb): its name and version, exactly the expected files with their
modes, the conffile, the changelog's version, and a dependency for every
shared library the programs link. Nothing is installed.
lintian: runs Debian's package checker on the built package and fails on
any error or warning, and on an override that does not say why.
unit: systemd-analyze verify and security (exposure 2.0 or lower) on the
unit, then runs the unit's own start, reload and main commands (as the
service manager would hand them to /bin/sh) against the real relay: with TLS
the key files are staged and a reload makes the relay load the renewed
certificate; a reload that would end the running relay (started without TLS,
whatever the settings file says now) or that cannot apply the file's TLS
setting is refused and the relay keeps running; a settings file that is not
yet configured keeps the relay from starting.
Exits 77 (skipped) when the tools are absent.
"""
import gzip
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def run(args, **kw):
    kw.setdefault("timeout", 240)
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        fail(f"{' '.join(args)} exited with {r.returncode}:\n{r.stdout}{r.stderr}")
    return r.stdout


def version(src):
    with open(os.path.join(src, "src", "common", "version.h")) as f:
        return re.search(r'kVersion = "v([0-9.]+)"', f.read()).group(1)


def package_dir(build):
    return os.path.join(build, "ops-package")


def build_package(src, build):
    """Builds the package once for the deb and lintian checks (the ctest
    fixture ops.package.build), into BUILD_DIR/ops-package."""
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} not installed")
            return SKIP
    out = package_dir(build)
    shutil.rmtree(out, ignore_errors=True)
    run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    arch = run(["dpkg", "--print-architecture"]).strip()
    name = f"vorn_{version(src)}_{arch}.deb"
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if debs != [name]:
        fail(f"package files {debs}, want [{name}]")
    print(f"built {name}")
    return 0


def built_package(src, build):
    arch = run(["dpkg", "--print-architecture"]).strip()
    pkg = os.path.join(package_dir(build), f"vorn_{version(src)}_{arch}.deb")
    if not os.path.exists(pkg):
        fail(f"{pkg} missing: run the ops.package.build check first")
    return pkg


def deb(src, build):
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "readelf"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} not installed")
            return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        pkg = built_package(src, build)
        name = os.path.basename(pkg)

        # Exactly these files, with these modes.
        want = {
            "./usr/bin/vorn": "-rwxr-xr-x",
            "./usr/bin/vorn-cli": "-rwxr-xr-x",
            "./usr/bin/vorn-bench": "-rwxr-xr-x",
            "./usr/share/man/man8/vorn.8.gz": "-rw-r--r--",
            "./usr/share/man/man1/vorn-cli.1.gz": "-rw-r--r--",
            "./usr/share/man/man1/vorn-bench.1.gz": "-rw-r--r--",
            "./usr/lib/systemd/system/vorn.service": "-rw-r--r--",
            "./etc/default/vorn": "-rw-------",  # may hold the PoP key
            "./usr/share/doc/vorn/copyright": "-rw-r--r--",
            "./usr/share/doc/vorn/changelog.gz": "-rw-r--r--",
            "./usr/share/doc/vorn/README.md.gz": "-rw-r--r--",
            "./usr/share/doc/vorn/operating.md.gz": "-rw-r--r--",
            "./usr/share/doc/vorn/proof-of-possession.md.gz": "-rw-r--r--",
            "./usr/share/doc/vorn/prometheus/vorn.rules.yml": "-rw-r--r--",
            "./usr/share/doc/vorn/grafana/vorn.json": "-rw-r--r--",
            "./usr/share/lintian/overrides/vorn": "-rw-r--r--",
        }
        got = {}
        for line in run(["dpkg-deb", "-c", pkg]).splitlines():
            f = line.split()
            if not f[0].startswith("d"):
                got[f[-1]] = (f[0], f[1])
        if set(got) != set(want):
            fail(f"package files differ: extra {sorted(set(got) - set(want))}, "
                 f"missing {sorted(set(want) - set(got))}")
        # The directory the guide's recipes put the relay's files in.
        dirs = {line.split()[-1]: (line.split()[0], line.split()[1])
                for line in run(["dpkg-deb", "-c", pkg]).splitlines() if line.startswith("d")}
        if dirs.get("./etc/vorn/") != ("drwxr-xr-x", "root/root"):
            fail(f"./etc/vorn/: {dirs.get('./etc/vorn/')}, want (drwxr-xr-x, root/root)")
        for path, mode in want.items():
            if got[path] != (mode, "root/root"):
                fail(f"{path}: {got[path]}, want ({mode}, root/root)")

        ctrl = os.path.join(tmp, "control")
        run(["dpkg-deb", "-e", pkg, ctrl])
        with open(os.path.join(ctrl, "conffiles")) as f:
            if f.read().split() != ["/etc/default/vorn"]:
                fail("conffiles must list /etc/default/vorn alone")
        for script in ("postinst", "prerm", "postrm"):
            run(["sh", "-n", os.path.join(ctrl, script)])

        # Every shared library a program needs comes from a package in
        # Depends.
        depends = run(["dpkg-deb", "-f", pkg, "Depends"])
        dep_names = {d.strip().split()[0] for d in re.split(r"[,|]", depends) if d.strip()}
        root = os.path.join(tmp, "root")
        run(["dpkg-deb", "-x", pkg, root])

        # The changelog names the version being packaged; the documents are
        # the source tree's, and the manual pages point at where they are.
        with gzip.open(os.path.join(root, "usr/share/doc/vorn/changelog.gz"), "rt") as f:
            top = f.readline()
        if not top.startswith(f"vorn ({version(src)})"):
            fail(f"changelog's latest entry is {top.strip()!r}, not version {version(src)}")
        for doc, origin in (("README.md.gz", "README.md"), ("operating.md.gz", "docs/operating.md")):
            with gzip.open(os.path.join(root, "usr/share/doc/vorn", doc), "rt") as f, \
                    open(os.path.join(src, origin)) as g:
                if f.read() != g.read():
                    fail(f"{doc} differs from {origin}")
        for page in ("man8/vorn.8.gz", "man1/vorn-cli.1.gz", "man1/vorn-bench.1.gz"):
            with gzip.open(os.path.join(root, "usr/share/man", page), "rt") as f:
                text = f.read()
            if "/usr/share/doc/vorn/" not in text or "docs/operating.md" in text:
                fail(f"{page} does not point at /usr/share/doc/vorn")
        for prog in ("vorn", "vorn-cli", "vorn-bench"):
            binary = os.path.join(root, "usr", "bin", prog)
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(["readelf", "-d", binary]))
            if not needed:
                fail(f"{prog}: no shared library found")
            for soname in needed:
                owner = library_package(soname)
                if owner not in dep_names:
                    fail(f"{prog} needs {soname} from {owner}, which Depends ({depends.strip()}) lacks")
        print(f"deb: {name}; Depends: {depends.strip()}")
    return 0


def lintian(src, build):
    for tool in ("cpack", "lintian"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} not installed")
            return SKIP
    # Every override says why, on comment lines right above it.
    with open(os.path.join(src, "packaging", "debian", "lintian-overrides")) as f:
        previous = ""
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and not previous.startswith("#"):
                fail(f"lintian override without a reason above it: {line}")
            previous = line
    pkg = built_package(src, build)
    # (--fail-on would also fail on the overridden findings that
    # --show-overrides lists, so the findings are read from the output.)
    r = subprocess.run(["lintian", "--no-cfg", "--display-info", "--show-overrides", pkg],
                       capture_output=True, text=True, timeout=600)
    out = r.stdout + r.stderr
    findings = [l for l in out.splitlines()
                if re.match(r"^[EW]: ", l) or "unused-override" in l or "mismatched-override" in l]
    if r.returncode != 0 or findings:
        fail(f"lintian exited with {r.returncode}; errors, warnings or stale overrides:\n{out}")
    overridden = [l for l in out.splitlines() if l.startswith("O: ")]
    print(f"lintian: no error or warning; {len(overridden)} overridden with reasons")
    return 0


def library_package(soname):
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, timeout=60).stdout
    paths = re.findall(rf"^\s*{re.escape(soname)} \(.*x86-64.*\) => (\S+)$", cache, re.M) or \
        re.findall(rf"^\s*{re.escape(soname)} .* => (\S+)$", cache, re.M)
    for p in paths:
        for cand in {p, os.path.realpath(p), "/usr" + p, p.removeprefix("/usr")}:
            r = subprocess.run(["dpkg", "-S", cand], capture_output=True, text=True, timeout=60)
            if r.returncode == 0:
                return r.stdout.split(":")[0].strip()
    fail(f"no package owns {soname} ({paths})")


def unit_commands(path):
    """The [Service] settings of the unit, continuation lines joined."""
    settings = {}
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]":
            k, v = line.split("=", 1)
            settings.setdefault(k, []).append(v)
    return settings


def argv(command, env, rundir, binary):
    """A command line as the service manager runs it: specifiers resolved,
    split into words (quotes removed), then variables resolved: a word that
    is "$NAME" alone becomes the value's blank-separated words, without any
    quote removal (so "--x=''" in a variable stays two quote characters);
    "${NAME}" becomes the value; "$$" is "$". Paths are moved into the
    test's directory."""
    command = command.lstrip("+-")
    command = command.replace("%%", "%")

    def var(m):
        if m.group(0) == "$$":
            return "$"
        return env.get(m.group(1) or m.group(2), "")

    words = []
    for word in shlex.split(command):
        alone = re.fullmatch(r"\$(\w+)", word)
        if alone:
            words.extend(env.get(alone.group(1), "").split())
        else:
            words.append(re.sub(r"\$\$|\$\{(\w+)\}|\$(\w+)", var, word))
    return [w.replace("/run/vorn", rundir).replace("/usr/bin/vorn", binary) for w in words]


class Relay:
    """The relay started by the unit's ExecStart, with its log collected."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.log = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.log += line

    def wait_for(self, text, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if text in self.log:
                    return
            time.sleep(0.05)
        fail(f"relay never logged {text!r}; log:\n{self.log}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            fail("relay did not stop on SIGTERM")


def make_cert(directory, cn):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-days", "1", "-subj", f"/CN={cn}", "-keyout", key, "-out", cert], timeout=60)
    os.chmod(key, 0o600)
    return cert, key


def expand_syscalls(name, seen=None):
    """The system calls of a name or @group, as systemd-analyze lists them."""
    if not name.startswith("@"):
        return {name}
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    out = set()
    listing = run(["systemd-analyze", "syscall-filter", "--no-pager", name], timeout=60)
    for line in listing.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            out |= expand_syscalls(item, seen)
    return out


def allowed_syscalls(path):
    """The system calls the unit's SystemCallFilter= lines allow, applied in
    order as systemd does when the first line is an allow list: a later
    allow line adds, a "~" line takes away."""
    allowed = None
    for line in open(path):
        if not line.startswith("SystemCallFilter="):
            continue
        value = line.split("=", 1)[1].strip()
        deny = value.startswith("~")
        names = set()
        for item in value.lstrip("~").split():
            names |= expand_syscalls(item)
        if allowed is None:
            if deny:
                fail("the unit's first SystemCallFilter= is a deny list")
            allowed = names
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed or set()


def unit(src, build):
    if not shutil.which("systemd-analyze"):
        print("SKIP: systemd-analyze not installed")
        return SKIP
    path = os.path.join(src, "packaging", "vorn.service")
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0 or r.stderr.strip() or r.stdout.strip():
        fail(f"systemd-analyze verify:\n{r.stdout}{r.stderr}")
    report = run(["systemd-analyze", "security", "--offline=yes", path], timeout=120)
    m = re.search(r"Overall exposure level for vorn\.service: ([0-9.]+)", report)
    if not m or float(m.group(1)) > 1.2:
        fail(f"exposure above 1.2:\n{report}")
    print(f"unit: exposure {m.group(1)}")
    allowed = allowed_syscalls(path)
    for call in ("sched_setattr", "sched_getattr", "sched_getaffinity"):
        if call not in allowed:
            fail(f"the unit's system call filter refuses {call}, which the event loops use")
    for call in ("sched_setscheduler", "setrlimit", "mount", "reboot"):
        if call in allowed:
            fail(f"the unit's system call filter allows {call}")

    s = unit_commands(path)
    binary = os.path.join(build, "src", "vorn", "vorn")
    base = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    base["VORN_ARGS"] = "--addr 127.0.0.1:0 --metrics-addr= --stun-listen="
    base["VORN_CONFIGURED"] = "yes"
    with tempfile.TemporaryDirectory() as tmp:
        rundir, srcdir = os.path.join(tmp, "run"), os.path.join(tmp, "src")
        os.makedirs(srcdir)

        # With TLS: the root-only key files are staged for the relay, and a
        # reload stages the renewed ones and makes the relay load them.
        os.mkdir(rundir, 0o700)
        cert, key = make_cert(srcdir, "one")
        env = dict(base, VORN_TLS_CERT=cert, VORN_TLS_KEY=key)
        for pre in s["ExecStartPre"]:
            run(argv(pre, env, rundir, binary), env=env, timeout=60)
        for name in ("cert.pem", "key.pem"):
            st = os.stat(os.path.join(rundir, name))
            if stat.S_IMODE(st.st_mode) & 0o077:
                fail(f"staged {name} is readable by others: {oct(st.st_mode)}")
        relay = Relay(argv(s["ExecStart"][0], env, rundir, binary), env)
        relay.wait_for(f"vorn TLS enabled (cert={rundir}/cert.pem)")
        relay.wait_for("listening on")
        make_cert(srcdir, "two")
        run(argv(s["ExecReload"][0], dict(env, MAINPID=str(relay.proc.pid)), rundir, binary),
            env=dict(env, MAINPID=str(relay.proc.pid)), timeout=60)
        relay.wait_for("vorn: cert reloaded successfully")
        with open(cert) as a, open(os.path.join(rundir, "cert.pem")) as b:
            if a.read() != b.read():
                fail("reload did not stage the renewed certificate")

        # The settings file turns TLS off while the relay runs with it: the
        # reload cannot apply that, says so, and the relay keeps serving.
        off = dict(env, VORN_TLS_CERT="", VORN_TLS_KEY="", MAINPID=str(relay.proc.pid))
        r = subprocess.run(argv(s["ExecReload"][0], off, rundir, binary), env=off,
                           capture_output=True, text=True, timeout=60)
        if r.returncode == 0 or "restart to apply settings" not in r.stderr:
            fail(f"reload after TLS was turned off: status {r.returncode}, {r.stderr!r}")
        if relay.proc.poll() is not None:
            fail("the relay ended on a refused reload")
        if relay.stop() != 0:
            fail(f"relay exit status {relay.proc.returncode}")

        # Without TLS: nothing is staged, and a reload is refused instead of
        # sending the SIGHUP that would end the relay, also after the
        # settings file has turned TLS on since the relay started: the
        # decision is the running relay's, not the file's.
        shutil.rmtree(rundir)
        os.mkdir(rundir, 0o700)
        env = dict(base, VORN_TLS_CERT="", VORN_TLS_KEY="")
        for pre in s["ExecStartPre"]:
            run(argv(pre, env, rundir, binary), env=env, timeout=60)
        if os.listdir(rundir):
            fail(f"staged without TLS: {os.listdir(rundir)}")
        relay = Relay(argv(s["ExecStart"][0], env, rundir, binary), env)
        relay.wait_for("listening on")
        for now in (env, dict(base, VORN_TLS_CERT=cert, VORN_TLS_KEY=key)):
            reload_env = dict(now, MAINPID=str(relay.proc.pid))
            r = subprocess.run(argv(s["ExecReload"][0], reload_env, rundir, binary), env=reload_env,
                               capture_output=True, text=True, timeout=60)
            if r.returncode == 0 or "would end on SIGHUP" not in r.stderr \
                    or "neither TLS nor an allow list" not in r.stderr or "systemctl restart vorn" not in r.stderr:
                fail(f"reload without TLS: status {r.returncode}, {r.stderr!r}")
            if os.listdir(rundir):
                fail(f"a refused reload staged {os.listdir(rundir)}")
        status = relay.stop()
        relay.wait_for("vorn: stopped")
        if status != 0 or "TLS enabled" in relay.log:
            fail(f"relay without TLS: status {status}, log:\n{relay.log}")

        # Without TLS but with an allow list: a reload makes the relay read
        # the list again.
        keys = os.path.join(srcdir, "allow-keys")
        with open(keys, "w") as f:
            f.write("11" * 32 + "\n")
        env = dict(base, VORN_TLS_CERT="", VORN_TLS_KEY="", VORN_ALLOW_KEYS=keys)
        relay = Relay(argv(s["ExecStart"][0], env, rundir, binary), env)
        relay.wait_for("vorn allow-keys: 1 keys loaded from " + keys)
        relay.wait_for("listening on")
        with open(keys, "a") as f:
            f.write("22" * 32 + "\n")
        reload_env = dict(env, MAINPID=str(relay.proc.pid))
        run(argv(s["ExecReload"][0], reload_env, rundir, binary), env=reload_env, timeout=60)
        relay.wait_for("vorn allow-keys reloaded from " + keys + ": 2 keys, 0 clients disconnected")
        if os.listdir(rundir):
            fail(f"staged without TLS: {os.listdir(rundir)}")
        if relay.stop() != 0:
            fail(f"relay with an allow list: status {relay.proc.returncode}, log:\n{relay.log}")
        # The settings file as the package ships it: the relay does not
        # start, the start fails with status 6 (which the unit does not
        # restart) and says what to set.
        shipped = dict(base)
        with open(os.path.join(src, "packaging", "vorn.default")) as f:
            for line in f:
                m = re.match(r'^(VORN_\w+)="(.*)"$', line.strip())
                if m:
                    shipped[m.group(1)] = m.group(2)
        if shipped.get("VORN_CONFIGURED") == "yes":
            fail("the package's /etc/default/vorn is already configured")
        r = subprocess.run(argv(s["ExecStart"][0], shipped, rundir, binary), env=shipped,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 6 or "VORN_CONFIGURED=yes" not in r.stderr or "listening" in r.stderr:
            fail(f"unconfigured start: status {r.returncode}, {r.stderr!r}")
        if s.get("RestartPreventExitStatus") != ["6"]:
            fail(f"the unit would restart an unconfigured relay: {s.get('RestartPreventExitStatus')}")

        # VORN_ARGS as the settings file shows it for disabling listeners:
        # split by the service manager without quote removal, it still
        # disables them. The quoted form it warns against reaches the relay
        # as two quote characters, which ends the start.
        with open(os.path.join(src, "packaging", "vorn.default")) as f:
            shown = re.search(r'^#\s+VORN_ARGS="(--stun-listen= --metrics-addr=)"$', f.read(), re.M)
        if not shown:
            fail("/etc/default/vorn does not show how to disable a listener in VORN_ARGS")
        env = dict(base, VORN_ARGS="--addr=127.0.0.1:0 " + shown.group(1))
        relay = Relay(argv(s["ExecStart"][0], env, rundir, binary), env)
        relay.wait_for("listening on")
        status = relay.stop()
        relay.wait_for("vorn: stopped")
        if status != 0 or "STUN responder" in relay.log or "metrics:" in relay.log:
            fail(f"VORN_ARGS={env['VORN_ARGS']!r}: log:\n{relay.log}")
        env = dict(base, VORN_ARGS="--addr=127.0.0.1:0 --metrics-addr= --stun-listen=''")
        r = subprocess.run(argv(s["ExecStart"][0], env, rundir, binary), env=env,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 1 or "vorn: stun listen '': address '': missing port in address" not in r.stderr:
            fail(f"VORN_ARGS={env['VORN_ARGS']!r}: status {r.returncode}, {r.stderr!r}")
    return 0


def main():
    checks = {"build": build_package, "deb": deb, "lintian": lintian, "unit": unit}
    if len(sys.argv) != 4 or sys.argv[1] not in checks:
        print(__doc__)
        return 2
    return checks[sys.argv[1]](sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    sys.exit(main())
