#!/usr/bin/env python3
"""Renders the Kubernetes overlays with kubectl kustomize and checks what a
wrong manifest would most likely get wrong.

    kubernetes_test.py SOURCE_DIR KUBECTL VORN_BINARY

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
  relay session (HTTP on the metrics port only);
- the security context is as strict as the systemd unit's;
- the TLS flags name the keys of the Secret its Certificate writes, mounted
  where the flags say, and the PoP key comes from the Secret and key that
  the overlay tells the operator to create;
- the relay map lists every region with its host and ports.
"""
import json
import os
import re
import subprocess
import sys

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
        if listen[number] != "metrics" or kind != "httpGet" or p["httpGet"].get("path") != "/metrics":
            fail(f"{name}: {probe} must be GET /metrics on the metrics port, not {p}")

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


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    src, kubectl, binary = sys.argv[1:]
    if not os.access(kubectl, os.X_OK):
        print(f"SKIP: {kubectl} not found (scripts/install-deps.sh unpacks kubernetes-client there)")
        return SKIP
    root = os.path.join(src, "deploy", "kubernetes")
    known = program_flags(binary)

    # The overlay tells the operator which PoP Secret to create per region.
    with open(os.path.join(root, "example", "kustomization.yaml")) as f:
        m = re.search(r"create secret generic (\S+)-eu-west\s*\\\s*\n#\s*--from-literal=([\w-]+)=", f.read())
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

    # The relay map names every region with its public host and ports.
    r = subprocess.run([sys.executable, os.path.join(root, "relay-map.py")], input=text,
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        fail(f"relay-map.py: {r.stderr}")
    got = json.loads(r.stdout)["regions"]
    if [e["region"] for e in got] != sorted(regions) or \
            any(e["port"] != 443 or e["stun_port"] != 3478 or not e["tls"] or not e["host"] for e in got):
        fail(f"relay map {got}")
    print(f"kubernetes: {len(objects)} objects, regions {sorted(regions)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
