#!/usr/bin/env python3
"""Renders the Kubernetes overlays with kubectl kustomize and checks what a
wrong manifest would most likely get wrong.

    kubernetes_test.py SOURCE_DIR KUBECTL VORN_BINARY VORN_CLI

KUBECTL is Debian's kubectl (kubernetes-client, with the kustomize of 2019),
unpacked into the build tree by scripts/install-deps.sh; exits 77 (skipped)
when it is absent. For every relay of deploy/kubernetes/example (and the
PodMonitor of example-monitoring):
- every argument is a flag the program defines, written --name=value;
- the container ports are the ports the flags listen on, the metrics
  endpoint listens beyond loopback, and each Service's ports lead to a
  container port of the same protocol (the relay TCP, STUN UDP) for exactly
  its region's pod, with externalTrafficPolicy Local;
- both probes point at a port the relay listens on, and neither opens a
  relay session (readiness GET /readyz, liveness GET /healthz on the
  metrics port);
- the relay drains on SIGTERM, within a termination grace period above the
  drain, and its event loops follow the container's CPU limit;
- the PodDisruptionBudget lets one eviction through (maxUnavailable: 1);
- the security context is as strict as the systemd unit's;
- the TLS flags name the keys of the Secret its Certificate writes, mounted
  where the flags say, and the PoP key comes from the Secret and key that
  the overlay tells the operator to create;
- the relay map made by relay-map.py from the rendered overlay (with the
  PoP public keys the operator supplies) is the format the client library
  reads: with the rendered container arguments and environment on loopback
  addresses (a test certificate for the regions' names, a fresh PoP key per
  region), every relay starts and `vorn-cli ping --relay-map` gets through
  each region, checking its region id, TLS name and relay key.
"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time

import yaml

SKIP = 77


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def render(kubectl, path):
    r = subprocess.run([kubectl, "kustomize", path], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        fail(f"kubectl kustomize {path}: {r.stderr}")
    return r.stdout, [o for o in yaml.safe_load_all(r.stdout) if o]


def program_flags(binary):
    r = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=30)
    flags = set(re.findall(r"^\s+-([a-z][a-z-]*)", r.stdout + r.stderr, re.M))
    if "addr" not in flags:
        fail(f"no flags found in {binary} -h:\n{r.stderr}")
    return flags


def parse_args(args, known):
    """--name=value flags, as the relay reads them; a bare flag only for
    pop-enforce (a boolean)."""
    out = {}
    for a in args:
        m = re.fullmatch(r"--([a-z][a-z-]*)(?:=(.*))?", a)
        if not m:
            fail(f"argument {a!r} is not a --name=value flag (the relay stops reading at it)")
        name, value = m.group(1), m.group(2)
        if name not in known:
            fail(f"flag --{name} is not defined by the program (it would exit with status 2)")
        if value is None and name != "pop-enforce":
            fail(f"--{name} without =value")
        out[name] = value if value is not None else "true"
    return out


def port_of(address, flag):
    m = re.fullmatch(r"(.*):(\d+)", address or "")
    if not m:
        fail(f"--{flag}={address!r} has no port")
    return m.group(1), int(m.group(2))


def selects(selector, labels):
    return bool(selector) and all(labels.get(k) == v for k, v in selector.items())


def check_relay(d, objects, known, pop_secret):
    name = d["metadata"]["name"]
    spec = d["spec"]
    if spec.get("replicas") != 1 or spec.get("strategy", {}).get("type") != "Recreate":
        fail(f"{name}: one replica replaced by Recreate, got {spec.get('replicas')}, {spec.get('strategy')}")
    pod = spec["template"]
    labels = pod["metadata"]["labels"]
    if not selects(spec["selector"]["matchLabels"], labels):
        fail(f"{name}: its selector does not select its own pods")
    ps = pod["spec"]
    if ps.get("hostNetwork") or len(ps["containers"]) != 1:
        fail(f"{name}: one container, no host network")
    c = ps["containers"][0]
    flags = parse_args(c.get("args", []), known)
    env = {e["name"]: e for e in c.get("env", [])}
    ports = {p["name"]: p for p in c["ports"]}

    # Ports against flags.
    listen = {}
    for flag, port_name, proto in (("addr", "relay", "TCP"), ("stun-listen", "stun", "UDP"),
                                   ("metrics-addr", "metrics", "TCP")):
        host, number = port_of(flags.get(flag), flag)
        p = ports.get(port_name)
        if not p or p["containerPort"] != number or p.get("protocol", "TCP") != proto:
            fail(f"{name}: --{flag}={flags.get(flag)} but container port {port_name} is {p}")
        listen[number] = port_name
        if flag == "metrics-addr" and host in ("127.0.0.1", "localhost", "[::1]"):
            fail(f"{name}: the metrics endpoint listens on loopback; probes and Prometheus cannot reach it")

    # Probes: on a listening port, never a relay session.
    for probe in ("readinessProbe", "livenessProbe"):
        p = c.get(probe)
        if not p:
            fail(f"{name}: no {probe}")
        if "exec" in p:
            fail(f"{name}: {probe} runs a command (the image has no shell)")
        kind = "httpGet" if "httpGet" in p else "tcpSocket"
        port = p[kind]["port"]
        number = ports[port]["containerPort"] if isinstance(port, str) and port in ports else port
        if number not in listen:
            fail(f"{name}: {probe} asks port {port}, on which the relay does not listen")
        want = "/readyz" if probe == "readinessProbe" else "/healthz"
        if listen[number] != "metrics" or kind != "httpGet" or p["httpGet"].get("path") != want:
            fail(f"{name}: {probe} must be GET {want} on the metrics port, not {p}")

    # Security context.
    psc, csc = ps.get("securityContext", {}), c.get("securityContext", {})
    if not (psc.get("runAsNonRoot") or csc.get("runAsNonRoot")) or psc.get("runAsUser", 1) == 0:
        fail(f"{name}: may run as root")
    seccomp = csc.get("seccompProfile") or psc.get("seccompProfile") or {}
    if seccomp.get("type") != "RuntimeDefault":
        fail(f"{name}: seccomp profile {seccomp}, want RuntimeDefault")
    if csc.get("allowPrivilegeEscalation") is not False or csc.get("readOnlyRootFilesystem") is not True \
            or csc.get("privileged"):
        fail(f"{name}: container security context {csc}")
    caps = csc.get("capabilities", {})
    if caps.get("drop") != ["ALL"] or caps.get("add"):
        fail(f"{name}: capabilities {caps}, want all dropped and none added")
    res = c.get("resources", {})
    for kind in ("requests", "limits"):
        if set(res.get(kind, {})) != {"cpu", "memory"}:
            fail(f"{name}: resource {kind} {res.get(kind)}")
    if not 5 <= ps.get("terminationGracePeriodSeconds", 30) <= 60:
        fail(f"{name}: termination grace period {ps.get('terminationGracePeriodSeconds')}")
    # The drain ends before the kubelet's SIGKILL.
    drain = re.fullmatch(r"(\d+)s", flags.get("drain-period") or "")
    if not drain or not 0 < int(drain.group(1)) < ps["terminationGracePeriodSeconds"]:
        fail(f"{name}: --drain-period={flags.get('drain-period')} must be set and below the termination grace "
             f"period {ps['terminationGracePeriodSeconds']}s")
    # Event loops from the container's own CPU limit.
    field = env.get("VORN_EVENT_LOOPS", {}).get("valueFrom", {}).get("resourceFieldRef", {})
    if field.get("resource") != "limits.cpu" or field.get("containerName", c["name"]) != c["name"] \
            or str(field.get("divisor", "1")) != "1":
        fail(f"{name}: VORN_EVENT_LOOPS must come from this container's limits.cpu, got {field}")
    for flag in ("max-clients", "max-conns-per-ip", "client-rate"):
        if not (flags.get(flag) or "0").isdigit() or int(flags.get(flag) or "0") <= 0:
            fail(f"{name}: the base sets no --{flag}")

    # TLS: the flags name the keys of the Certificate's Secret, mounted there.
    if flags.get("tls-reload-interval") in (None, "", "0", "0s"):
        fail(f"{name}: TLS from a mounted Secret needs --tls-reload-interval")
    mounts = {m["mountPath"].rstrip("/"): m for m in c.get("volumeMounts", [])}
    volumes = {v["name"]: v for v in ps.get("volumes", [])}
    certificates = [o for o in objects if o["kind"] == "Certificate"
                    and o["metadata"]["labels"].get("app.kubernetes.io/instance")
                    == labels.get("app.kubernetes.io/instance")]
    if len(certificates) != 1:
        fail(f"{name}: {len(certificates)} Certificates of its region, want 1")
    for flag, key in (("tls-cert", "tls.crt"), ("tls-key", "tls.key")):
        path = flags.get(flag, "")
        directory, base = os.path.split(path)
        m = mounts.get(directory)
        if not m or base != key:
            fail(f"{name}: --{flag}={path} is not the key {key} of a mounted Secret")
        secret = volumes[m["name"]].get("secret", {}).get("secretName")
        if secret != certificates[0]["spec"]["secretName"]:
            fail(f"{name}: --{flag} reads Secret {secret}, the Certificate writes "
                 f"{certificates[0]['spec']['secretName']}")

    # The PoP key from the Secret the overlay tells the operator to create.
    region = env.get("VORN_REGION_ID", {}).get("value")
    ref = env.get("VORN_POP_KEY", {}).get("valueFrom", {}).get("secretKeyRef", {})
    want = (pop_secret[0].replace("REGION", region or ""), pop_secret[1])
    if (ref.get("name"), ref.get("key")) != want:
        fail(f"{name}: VORN_POP_KEY from {ref}, but the operator is told to create {want}")
    if "pop-key" in flags:
        fail(f"{name}: the PoP key on the command line is visible to every process of the node")
    return region, labels, ports


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, **kw)


def wait_for(proc, log_path, pattern, timeout=20):
    """The first match of `pattern` in the relay's log, waiting for it."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(log_path) as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(log_path) as f:
        fail(f"relay log has no {pattern!r}:\n{f.read()}")


def container_command(d, binary, tmp, pop_key):
    """The rendered container's arguments and environment on loopback: the
    listen addresses on ephemeral loopback ports, the certificate pair from
    `tmp`, the PoP key given, the event loops as the downward API gives them
    (the CPU limit rounded up)."""
    c = d["spec"]["template"]["spec"]["containers"][0]
    args = []
    for a in c["args"]:
        name, _, value = a[2:].partition("=")
        if name in ("addr", "stun-listen", "metrics-addr"):
            a = f"--{name}=127.0.0.1:0"
        elif name in ("tls-cert", "tls-key"):
            a = f"--{name}=" + os.path.join(tmp, os.path.basename(value))
        args.append(a)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    for e in c.get("env", []):
        if "value" in e:
            env[e["name"]] = e["value"]
        elif e["name"] == "VORN_POP_KEY":
            env[e["name"]] = pop_key
        elif e["name"] == "VORN_EVENT_LOOPS":
            cpu = str(c["resources"]["limits"]["cpu"])
            env[e["name"]] = str(math.ceil(int(cpu[:-1]) / 1000 if cpu.endswith("m") else float(cpu)))
        else:
            fail(f"env {e['name']}: no way to give it locally")
    return [binary] + args, env


def relays_through_map(root, text, regions, binary, cli):
    with tempfile.TemporaryDirectory() as tmp:
        # A certificate for every region's public name; a PoP key per region,
        # whose public half (as vorn-cli pubkey prints it) the operator hands
        # to relay-map.py.
        hosts = []
        keys_dir = os.path.join(tmp, "relay-keys")
        os.mkdir(keys_dir)
        pop = {}
        for region in regions:
            key = run([cli, "genkey"]).stdout
            pub = run([cli, "pubkey"], input=key)
            if pub.returncode != 0:
                fail(f"vorn-cli pubkey: {pub.stderr}")
            pop[region] = key.strip()
            with open(os.path.join(keys_dir, region + ".pub"), "w") as f:
                f.write(pub.stdout)
        gen = run([sys.executable, os.path.join(root, "relay-map.py"), "--relay-keys", keys_dir], input=text)
        if gen.returncode != 0:
            fail(f"relay-map.py: {gen.stderr}")
        relay_map = json.loads(gen.stdout)
        entries = {e["region"]: e for e in relay_map["relays"]}
        if sorted(entries) != sorted(regions):
            fail(f"relay map regions {sorted(entries)}, want {sorted(regions)}")
        for region, e in entries.items():
            host = e["server_name"]
            if e["addr"] != host + ":443" or e["stun"] != host + ":3478" or e["tls"] is not True \
                    or not host.startswith("relay-") or e["relay_key"] != open(
                        os.path.join(keys_dir, region + ".pub")).readline().strip():
                fail(f"relay map entry {e}")
            hosts.append(host)
        # Without the public keys the map cannot be made for relays that
        # enforce proof of possession.
        bare = run([sys.executable, os.path.join(root, "relay-map.py")], input=text)
        if bare.returncode == 0 or "enforces proof of possession" not in bare.stderr:
            fail(f"relay-map.py without keys: status {bare.returncode}, {bare.stderr}")

        cert, key = os.path.join(tmp, "tls.crt"), os.path.join(tmp, "tls.key")
        r = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=vorn kubernetes test",
                 "-addext", "subjectAltName=" + ",".join("DNS:" + h for h in hosts)])
        if r.returncode != 0:
            fail(f"openssl req: {r.stderr}")

        procs = []
        try:
            local = []
            for region, (d, _, _) in sorted(regions.items()):
                cmd, env = container_command(d, binary, tmp, pop[region])
                log_path = os.path.join(tmp, region + ".log")
                log = open(log_path, "w")
                p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=log)
                procs.append(p)
                port = wait_for(p, log_path, r"listening on 127\.0\.0\.1:(\d+)\n").group(1)
                stun = wait_for(p, log_path, r"STUN responder listening on 127\.0\.0\.1:(\d+)\n").group(1)
                e = dict(entries[region], addr="127.0.0.1:" + port, stun="127.0.0.1:" + stun)
                local.append(e)
            # Through each region: a map of that region alone, so the client
            # homes there; it checks the region id, the certificate for the
            # map's server_name and the relay key in the PoP challenge.
            for e in local:
                one = os.path.join(tmp, e["region"] + ".json")
                with open(one, "w") as f:
                    json.dump({"relays": [e]}, f)
                ping = run([cli, "ping", "--relay-map", one, "--ca-file", cert, "--pop", "-c", "2", "-i", "100ms"])
                if ping.returncode != 0:
                    fail(f"vorn-cli ping --relay-map through {e['region']}: status {ping.returncode}\n"
                         f"{ping.stdout}{ping.stderr}")
            # The whole map probed as the operating guide writes it: the
            # home is checked by a registration, which these relays take
            # only with proof of possession.
            whole = os.path.join(tmp, "relays.json")
            with open(whole, "w") as f:
                json.dump({"relays": local}, f)
            probe = run([cli, "probe", "--relay-map", whole, "--pop", "--ca-file", cert, "--count", "1"])
            if probe.returncode != 0 or "\nhome " not in probe.stdout:
                fail(f"vorn-cli probe --relay-map --pop: status {probe.returncode}\n{probe.stdout}{probe.stderr}")
            bare_probe = run([cli, "probe", "--relay-map", whole, "--ca-file", cert, "--count", "1"])
            if bare_probe.returncode != 1 or "registration proof required" not in bare_probe.stderr:
                fail(f"vorn-cli probe without --pop: status {bare_probe.returncode}\n{bare_probe.stderr}")
            # The whole map, with a key that is not a region's, is refused.
            wrong = [dict(e, relay_key=entries[local[1 - i]["region"]]["relay_key"]) for i, e in enumerate(local)]
            bad = os.path.join(tmp, "wrong-keys.json")
            with open(bad, "w") as f:
                json.dump({"relays": wrong[:1]}, f)
            ping = run([cli, "ping", "--relay-map", bad, "--ca-file", cert, "--pop", "-c", "1",
                        "--connect-timeout", "3s"])
            if ping.returncode == 0:
                fail("vorn-cli ping with another region's relay key succeeded")
        finally:
            for p in procs:
                p.terminate()
            for p in procs:
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    src, kubectl, binary, cli = sys.argv[1:]
    if not os.access(kubectl, os.X_OK):
        print(f"SKIP: {kubectl} not found (scripts/install-deps.sh unpacks kubernetes-client there)")
        return SKIP
    root = os.path.join(src, "deploy", "kubernetes")
    known = program_flags(binary)

    # The overlay tells the operator which PoP Secret to create per region.
    with open(os.path.join(root, "example", "kustomization.yaml")) as f:
        m = re.search(r"create secret generic (\S+)-eu-west\s*\\\s*\n#\s*--from-file=([\w-]+)=", f.read())
    if not m:
        fail("example/kustomization.yaml does not say how to create the PoP key Secret")
    pop_secret = (m.group(1) + "-REGION", m.group(2))

    text, objects = render(kubectl, os.path.join(root, "example"))
    deployments = [o for o in objects if o["kind"] == "Deployment"]
    if len(deployments) != 2:
        fail(f"{len(deployments)} relays, want one per region (2)")
    regions = {}
    for d in deployments:
        region, labels, ports = check_relay(d, objects, known, pop_secret)
        if not region or region in regions:
            fail(f"{d['metadata']['name']}: region id {region!r} missing or not unique")
        regions[region] = (d, labels, ports)

    # Services and budgets select exactly their region's pod.
    for kind in ("Service", "PodDisruptionBudget"):
        items = [o for o in objects if o["kind"] == kind]
        if len(items) != len(regions):
            fail(f"{len(items)} {kind}s for {len(regions)} regions")
        for o in items:
            sel = o["spec"]["selector"]
            sel = sel.get("matchLabels", sel) if kind == "PodDisruptionBudget" else sel
            chosen = [r for r, (_, labels, _) in regions.items() if selects(sel, labels)]
            if len(chosen) != 1:
                fail(f"{kind} {o['metadata']['name']} selects the pods of {chosen}")
            if kind == "PodDisruptionBudget":
                if o["spec"].get("maxUnavailable") != 1 or "minAvailable" in o["spec"]:
                    fail(f"PodDisruptionBudget {o['metadata']['name']}: want maxUnavailable: 1 over one replica "
                         f"(minAvailable: 1 blocks every eviction), got {o['spec']}")
                continue
            spec = o["spec"]
            if spec.get("type") != "LoadBalancer" or spec.get("externalTrafficPolicy") != "Local":
                fail(f"Service {o['metadata']['name']}: {spec.get('type')}, "
                     f"externalTrafficPolicy {spec.get('externalTrafficPolicy')}")
            ports = regions[chosen[0]][2]
            published = set()
            for sp in spec["ports"]:
                target = ports.get(sp["targetPort"]) if isinstance(sp["targetPort"], str) else next(
                    (p for p in ports.values() if p["containerPort"] == sp["targetPort"]), None)
                if not target or target.get("protocol", "TCP") != sp.get("protocol", "TCP"):
                    fail(f"Service {o['metadata']['name']} port {sp} leads to no container port "
                         f"of its protocol")
                published.add(target["name"])
            if published != {"relay", "stun"}:
                fail(f"Service {o['metadata']['name']} publishes {sorted(published)}, want relay and stun")

    # The optional PodMonitor scrapes the metrics port of every relay.
    _, monitored = render(kubectl, os.path.join(root, "example-monitoring"))
    monitors = [o for o in monitored if o["kind"] == "PodMonitor"]
    if len(monitors) != 1 or len(monitored) != len(objects) + 1:
        fail("example-monitoring must be the example plus one PodMonitor")
    pm = monitors[0]["spec"]
    for region, (_, labels, ports) in regions.items():
        if not selects(pm["selector"]["matchLabels"], labels):
            fail(f"the PodMonitor does not select the relay of {region}")
        for ep in pm["podMetricsEndpoints"]:
            if ports.get(ep["port"], {}).get("name") != "metrics":
                fail(f"the PodMonitor scrapes port {ep['port']}, not the metrics port")

    # The certificate issuer's example solves DNS-01: the relay's name
    # serves no port 80 for HTTP-01.
    with open(os.path.join(root, "example", "cluster-issuer.yaml")) as f:
        issuer = yaml.safe_load(f)
    solvers = issuer["spec"]["acme"]["solvers"]
    if issuer["kind"] != "ClusterIssuer" or not solvers or any("dns01" not in s or "http01" in s for s in solvers):
        fail(f"cluster-issuer.yaml: want a ClusterIssuer whose solvers are all DNS-01, got {solvers}")
    if any(o["spec"]["issuerRef"]["name"] != issuer["metadata"]["name"]
           for o in objects if o["kind"] == "Certificate"):
        fail("the Certificates do not use the example issuer's name")

    relays_through_map(root, text, regions, binary, cli)
    print(f"kubernetes: {len(objects)} objects, regions {sorted(regions)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
