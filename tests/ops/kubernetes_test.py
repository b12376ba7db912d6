#!/usr/bin/env python3
"""Renders the Kubernetes overlays with kubectl kustomize and checks what a
wrong manifest would most likely get wrong.

    kubernetes_test.py SOURCE_DIR KUBECTL VORN_BINARY VORN_CLI

KUBECTL is Debian's kubectl (kubernetes-client, with the kustomize of 2019),
unpacked into the build tree by scripts/install-deps.sh; exits 77 (skipped)
when it is absent. For every region of deploy/kubernetes/example (and the
PodMonitor of example-monitoring):
- the relays: every argument is a flag the program defines, written
  --name=value; the container ports are the ports the flags listen on, the
  metrics endpoint listens beyond loopback, and the region's client Service
  leads its ports to a container port of the same protocol (the relay TCP,
  STUN UDP) of exactly the region's relay pods, with externalTrafficPolicy
  Local; both probes point at a port the relay listens on, and neither opens
  a relay session; the relay drains on SIGTERM within a termination grace
  period above the drain, and its event loops follow the container's CPU
  limit; the security context is as strict as the systemd unit's; the TLS
  flags name the keys of the Secret its Certificate writes, mounted where
  the flags say, and the PoP key comes from the Secret the overlay tells
  the operator to create; the memory limit holds --max-clients busy TLS
  clients;
- replicas: an autoscaler on CPU owns the relays' Deployment (at least two),
  a rolling update never takes a relay before its successor is ready, the
  disruption budget lets one eviction through, and topology spread
  constraints over nodes and zones select exactly the region's pods;
- the backplane: a StatefulSet of three NATS servers with a headless
  Service of its pods, a disruption budget, its configuration from the
  ConfigMap (ports, ping settings, the relay user's permissions, TLS files
  from the Secret of a Certificate of the region's own CA issuer, whose
  names cover every server), routes naming every server, and the relays'
  NATS URLs naming every server on the client port, with the password from
  the Secret the servers read and the operator is told to create, and the
  client certificate from the same CA; with nats-server installed, the
  rendered configuration is checked by nats-server itself;
- the NetworkPolicies: NATS's client port only from the region's relay pods,
  its route port only from its own pods, the relays' metrics port only from
  the monitoring namespace, nothing else open;
- the relay map made by relay-map.py from the rendered overlay (with the
  PoP public keys the operator supplies) lists each region's client Service
  once and is the format the client library reads: with the rendered
  container arguments and environment on loopback addresses (a test
  certificate for the regions' names, a fresh PoP key per region, and, with
  nats-server installed, a NATS server per region from the rendered
  configuration), every relay starts, `vorn-cli ping --relay-map` gets
  through each region, checking its region id, TLS name and relay key, and
  `vorn-cli probe --relay-map` takes the whole map; a relay that knows the
  backplane connects to its region's NATS server.
"""
import fnmatch
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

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
    # The autoscaler owns the replica count; a rollout starts a new relay
    # before it takes an old one.
    if "replicas" in spec:
        fail(f"{name}: replicas {spec['replicas']} set; the autoscaler owns the count, and applying the "
             f"manifests again would reset it and drain the relays above it")
    strategy = spec.get("strategy", {})
    if strategy.get("type") != "RollingUpdate" or strategy.get("rollingUpdate", {}).get("maxUnavailable") != 0:
        fail(f"{name}: want a RollingUpdate with maxUnavailable 0, got {strategy}")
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
    # Memory for --max-clients TLS clients that all send (each keeps its two
    # record buffers: about 52 KiB), below the limit, which the request
    # equals (an OOM kill or an eviction reconnects every client).
    limit = quantity(res["limits"]["memory"])
    if int(flags["max-clients"]) * 52 * 1024 > limit or quantity(res["requests"]["memory"]) != limit:
        fail(f"{name}: memory {res} for --max-clients={flags['max-clients']} busy TLS clients at 52 KiB")
    if any("PASSWORD" in a for a in c.get("args", [])):
        fail(f"{name}: a password on the command line is visible to every process of the node")

    # TLS: the flags name the keys of the Certificate's Secret, mounted there.
    if flags.get("tls-reload-interval") in (None, "", "0", "0s"):
        fail(f"{name}: TLS from a mounted Secret needs --tls-reload-interval")
    mounts = {m["mountPath"].rstrip("/"): m for m in c.get("volumeMounts", [])}
    volumes = {v["name"]: v for v in ps.get("volumes", [])}
    for flag, key in (("tls-cert", "tls.crt"), ("tls-key", "tls.key")):
        path = flags.get(flag, "")
        directory, base = os.path.split(path)
        m = mounts.get(directory)
        if not m or base != key:
            fail(f"{name}: --{flag}={path} is not the key {key} of a mounted Secret")
        secret = volumes[m["name"]].get("secret", {}).get("secretName")
        certificates = [o for o in objects if o["kind"] == "Certificate" and o["spec"]["secretName"] == secret
                        and o["metadata"]["labels"].get("app.kubernetes.io/instance")
                        == labels.get("app.kubernetes.io/instance")]
        if len(certificates) != 1:
            fail(f"{name}: --{flag} reads Secret {secret}, which {len(certificates)} Certificates of its region "
                 f"write, want 1")
        if certificates[0]["spec"]["issuerRef"].get("kind") != "ClusterIssuer":
            fail(f"{name}: the public certificate comes from {certificates[0]['spec']['issuerRef']}, "
                 f"want the public ClusterIssuer")

    # The PoP key from the Secret the overlay tells the operator to create.
    region = env.get("VORN_REGION_ID", {}).get("value")
    ref = env.get("VORN_POP_KEY", {}).get("valueFrom", {}).get("secretKeyRef", {})
    want = (pop_secret[0].replace("REGION", region or ""), pop_secret[1])
    if (ref.get("name"), ref.get("key")) != want:
        fail(f"{name}: VORN_POP_KEY from {ref}, but the operator is told to create {want}")
    if "pop-key" in flags:
        fail(f"{name}: the PoP key on the command line is visible to every process of the node")
    return region, labels, ports


def quantity(q):
    """A Kubernetes memory quantity in bytes."""
    m = re.fullmatch(r"(\d+)(Ki|Mi|Gi|Ti|k|M|G|T)?", str(q))
    if not m:
        fail(f"memory quantity {q!r}")
    scale = {None: 1, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40, "k": 10**3, "M": 10**6, "G": 10**9,
             "T": 10**12}
    return int(m.group(1)) * scale[m.group(2)]


def pod_sets(objects):
    """Every workload's pod template: (kind/name, region, component, labels)."""
    out = []
    for o in objects:
        if o["kind"] in ("Deployment", "StatefulSet"):
            labels = o["spec"]["template"]["metadata"]["labels"]
            out.append((f"{o['kind']}/{o['metadata']['name']}", labels.get("app.kubernetes.io/instance"),
                        labels.get("app.kubernetes.io/component"), labels))
    return out


def selected(selector, pods):
    """The (region, component) of the pod sets a label selector selects."""
    return sorted((r, c) for _, r, c, labels in pods if selects(selector, labels))


def env_of(container):
    return {e["name"]: e for e in container.get("env", [])}


def secret_ref(env, name):
    ref = env.get(name, {}).get("valueFrom", {}).get("secretKeyRef", {})
    return ref.get("name"), ref.get("key")


def mounted_file(pod_spec, container, path, what):
    """The (Secret or ConfigMap name, key) a file path of the container reads."""
    directory, base = os.path.split(path)
    mounts = {m["mountPath"].rstrip("/"): m for m in container.get("volumeMounts", [])}
    volumes = {v["name"]: v for v in pod_spec.get("volumes", [])}
    m = mounts.get(directory)
    if not m:
        fail(f"{what}: {path} is in no mounted volume")
    v = volumes[m["name"]]
    source = v.get("secret", {}).get("secretName") or v.get("configMap", {}).get("name")
    if not source:
        fail(f"{what}: {path} is in volume {v}, not a Secret or ConfigMap")
    return source, base


def dns_covers(names, host):
    return any(n == host or (n.startswith("*.") and "." in host and host.split(".", 1)[1] == n[2:])
               for n in names)


def check_spread(o, pods):
    """Topology spread over nodes (never two on one) and zones, counting
    exactly the pods of the object's own template."""
    name = o["metadata"]["name"]
    labels = o["spec"]["template"]["metadata"]["labels"]
    want = [(labels.get("app.kubernetes.io/instance"), labels.get("app.kubernetes.io/component"))]
    keys = {}
    for t in o["spec"]["template"]["spec"].get("topologySpreadConstraints", []):
        if selected(t.get("labelSelector", {}).get("matchLabels"), pods) != want:
            fail(f"{name}: topology spread over {t['topologyKey']} counts the pods of "
                 f"{selected(t.get('labelSelector', {}).get('matchLabels'), pods)}, want {want}")
        keys[t["topologyKey"]] = t
    node, zone = keys.get("kubernetes.io/hostname"), keys.get("topology.kubernetes.io/zone")
    if not node or node.get("maxSkew") != 1 or node.get("whenUnsatisfiable") != "DoNotSchedule" or not zone:
        fail(f"{name}: want a hard spread over nodes (maxSkew 1) and one over zones, got {list(keys.values())}")


def check_region(region, d, objects, pods, told_secrets):
    """The region's autoscaler, budgets, NATS cluster and their wiring to
    the relays; returns what the local run needs."""
    name = d["metadata"]["name"]
    of_region = [o for o in objects if o["metadata"].get("labels", {}).get("app.kubernetes.io/instance") == region]
    kinds = lambda kind: [o for o in of_region if o["kind"] == kind]
    relay_pods = d["spec"]["template"]
    relay = relay_pods["spec"]["containers"][0]
    renv = env_of(relay)

    # The autoscaler owns the Deployment, on CPU, at least two replicas.
    hpas = kinds("HorizontalPodAutoscaler")
    if len(hpas) != 1:
        fail(f"region {region}: {len(hpas)} autoscalers, want 1")
    hpa = hpas[0]["spec"]
    target = hpa["scaleTargetRef"]
    if (target["kind"], target["name"], target.get("apiVersion")) != ("Deployment", name, "apps/v1"):
        fail(f"region {region}: the autoscaler scales {target}, not Deployment {name}")
    metrics = [m["resource"]["name"] for m in hpa.get("metrics", []) if m["type"] == "Resource"]
    if hpa.get("minReplicas", 1) < 2 or hpa["maxReplicas"] < hpa["minReplicas"] or metrics != ["cpu"]:
        fail(f"region {region}: autoscaler {hpa}: want at least 2 replicas, on CPU alone")

    # The region's NATS cluster.
    stss = kinds("StatefulSet")
    if len(stss) != 1:
        fail(f"region {region}: {len(stss)} StatefulSets, want its NATS cluster")
    sts = stss[0]
    sname, sspec = sts["metadata"]["name"], sts["spec"]
    if sspec.get("replicas") != 3:
        fail(f"{sname}: {sspec.get('replicas')} NATS servers, want 3")
    if not selects(sspec["selector"]["matchLabels"], sspec["template"]["metadata"]["labels"]):
        fail(f"{sname}: its selector does not select its own pods")
    nats = sspec["template"]["spec"]["containers"][0]
    nenv = env_of(nats)
    nports = {p["name"]: p for p in nats["ports"]}
    if not re.fullmatch(r"docker\.io/library/nats:\d+\.\d+\.\d+-alpine", nats["image"]):
        fail(f"{sname}: image {nats['image']}, want the official NATS image by a pinned version")
    headless = [o for o in kinds("Service") if o["metadata"]["name"] == sspec["serviceName"]]
    if len(headless) != 1 or headless[0]["spec"].get("clusterIP") != "None" \
            or not headless[0]["spec"].get("publishNotReadyAddresses"):
        fail(f"{sname}: serviceName {sspec['serviceName']} is no headless Service publishing unready pods")
    hs = headless[0]["spec"]
    if selected(hs["selector"], pods) != [(region, "nats")]:
        fail(f"Service {sspec['serviceName']} selects {selected(hs['selector'], pods)}, want ({region}, nats)")
    sports = {}
    for sp in hs["ports"]:
        target = nports.get(sp["targetPort"])
        if not target or target["containerPort"] != sp["port"] or sp.get("protocol", "TCP") != "TCP":
            fail(f"Service {sspec['serviceName']} port {sp} is not a NATS container port")
        sports[sp["name"]] = sp["port"]
    if set(sports) != {"client", "cluster", "monitor"}:
        fail(f"Service {sspec['serviceName']} publishes {sorted(sports)}")
    servers = [f"{sname}-{i}.{sspec['serviceName']}" for i in range(sspec["replicas"])]

    # Its configuration: the ConfigMap's nats.conf, on the ports the pods
    # and the Service publish.
    args = nats.get("args", [])
    conf_arg = [a for a in args if a.startswith("--config=")]
    if len(conf_arg) != 1:
        fail(f"{sname}: args {args} name no --config")
    cm_name, key = mounted_file(sspec["template"]["spec"], nats, conf_arg[0].split("=", 1)[1], sname)
    cms = [o for o in kinds("ConfigMap") if o["metadata"]["name"] == cm_name]
    if len(cms) != 1 or key not in cms[0]["data"]:
        fail(f"{sname}: --config reads {key} of ConfigMap {cm_name}, which the overlay does not make")
    conf = cms[0]["data"][key]

    def setting(pattern, what):
        m = re.search(pattern, conf, re.M)
        if not m:
            fail(f"{cm_name}: nats.conf has no {what}")
        return m.group(1)
    if int(setting(r"^port:\s*(\d+)", "client port")) != nports["client"]["containerPort"] \
            or int(setting(r"^http_port:\s*(\d+)", "monitoring port")) != nports["monitor"]["containerPort"] \
            or int(setting(r"^cluster\s*\{[^}]*?\n\s*port:\s*(\d+)", "route port")) != \
            nports["cluster"]["containerPort"]:
        fail(f"{cm_name}: nats.conf's ports are not the container ports {nports}")
    if setting(r'^ping_interval:\s*"?([^"\n]+)"?', "ping_interval") != "1s" \
            or setting(r"^ping_max:\s*(\d+)", "ping_max") != "2":
        fail(f"{cm_name}: want ping_interval 1s and ping_max 2 (as contrib/nats/relays.conf)")
    for verb in ("publish", "subscribe"):
        allow = setting(verb + r":\s*\{\s*allow:\s*\[([^\]]*)\]", f"{verb} permission")
        if sorted(a.strip().strip('"') for a in allow.split(",")) != ["_INBOX.>", "vorn.>"]:
            fail(f"{cm_name}: the relay user may {verb} {allow}, want vorn.> and _INBOX.> alone")
    if len(re.findall(r"^\s*verify:\s*true", conf, re.M)) != 2:
        fail(f"{cm_name}: want client certificates verified for both the relays and the routes")
    for probe in ("readinessProbe", "livenessProbe"):
        port = nats.get(probe, {}).get("httpGet", {}).get("port")
        if port != "monitor":
            fail(f"{sname}: {probe} on {port}, want GET on the monitoring port")

    # Routes: every server of the region, on the route port.
    if "--routes=$(NATS_ROUTES)" not in args:
        fail(f"{sname}: args {args} give no --routes=$(NATS_ROUTES)")
    routes = nenv.get("NATS_ROUTES", {}).get("value", "").split(",")
    want_routes = [f"nats://{h}:{sports['cluster']}" for h in servers]
    if sorted(routes) != sorted(want_routes):
        fail(f"{sname}: routes {routes}, want {want_routes}")

    # TLS: one CA issuer of the region's own, for the backplane alone.
    issuers = {o["metadata"]["name"]: o for o in kinds("Issuer")}
    certs = kinds("Certificate")

    def cert_of_secret(secret, what):
        found = [c for c in certs if c["spec"]["secretName"] == secret]
        if len(found) != 1:
            fail(f"{what}: Secret {secret} is written by {len(found)} Certificates of the region, want 1")
        c = found[0]
        ref = c["spec"]["issuerRef"]
        issuer = issuers.get(ref["name"]) if ref.get("kind") == "Issuer" else None
        ca = [o for o in certs if issuer and o["spec"]["secretName"] == issuer["spec"].get("ca", {}).get("secretName")]
        if not issuer or len(ca) != 1 or not ca[0]["spec"].get("isCA"):
            fail(f"{what}: Certificate {c['metadata']['name']} is not from a CA issuer of the region "
                 f"({ref}, issuers {sorted(issuers)})")
        return c, issuer["metadata"]["name"]
    nsec = set()
    for file_key, want_key in (("cert_file", "tls.crt"), ("key_file", "tls.key"), ("ca_file", "ca.crt")):
        for path in re.findall(file_key + r':\s*"([^"]+)"', conf):
            secret, base = mounted_file(sspec["template"]["spec"], nats, path, f"{sname} {file_key}")
            if base != want_key:
                fail(f"{sname}: {file_key} {path} is not the key {want_key}")
            nsec.add(secret)
    if len(nsec) != 1:
        fail(f"{sname}: TLS files from {nsec}, want one Secret")
    server_cert, ca_issuer = cert_of_secret(nsec.pop(), sname)
    for h in servers:
        if not dns_covers(server_cert["spec"]["dnsNames"], h):
            fail(f"{server_cert['metadata']['name']}: names {server_cert['spec']['dnsNames']} do not cover {h}")
    if set(server_cert["spec"].get("usages", [])) != {"server auth", "client auth"}:
        fail(f"{server_cert['metadata']['name']}: usages {server_cert['spec'].get('usages')}")
    csec = set()
    for var, want_key in (("VORN_NATS_CA", "ca.crt"), ("VORN_NATS_CERT", "tls.crt"), ("VORN_NATS_KEY", "tls.key")):
        secret, base = mounted_file(relay_pods["spec"], relay, renv.get(var, {}).get("value", ""), f"{name} {var}")
        if base != want_key:
            fail(f"{name}: {var} is not the key {want_key}")
        csec.add(secret)
    if len(csec) != 1:
        fail(f"{name}: the NATS TLS files from {csec}, want one Secret")
    client_cert, client_issuer = cert_of_secret(csec.pop(), name)
    if client_issuer != ca_issuer or client_cert["spec"].get("usages") != ["client auth"]:
        fail(f"{name}: client certificate from {client_issuer} ({client_cert['spec'].get('usages')}), "
             f"the servers' from {ca_issuer}")
    public = [c for c in certs if c["spec"]["issuerRef"]["name"] == ca_issuer and c["spec"].get("dnsNames")
              and any(n.startswith("relay-") for n in c["spec"]["dnsNames"])]
    if public:
        fail(f"region {region}: the backplane's CA issues the public certificate {public[0]['metadata']['name']}")

    # The relays' NATS URLs: every server, on the client port, as the user
    # relay with the password of the Secret the servers read.
    password_ref = secret_ref(renv, "VORN_NATS_PASSWORD")
    if password_ref != secret_ref(nenv, "VORN_RELAY_PASSWORD") or password_ref not in told_secrets:
        fail(f"{name}: NATS password from {password_ref}, the servers read {secret_ref(nenv, 'VORN_RELAY_PASSWORD')}, "
             f"the operator is told to create {told_secrets}")
    order = [e["name"] for e in relay.get("env", [])]
    if "VORN_NATS" not in order or order.index("VORN_NATS_PASSWORD") > order.index("VORN_NATS"):
        fail(f"{name}: VORN_NATS must come after VORN_NATS_PASSWORD, which it uses: {order}")
    hosts = []
    for url in renv["VORN_NATS"].get("value", "").split(","):
        u = urllib.parse.urlsplit(url)
        if u.scheme != "tls" or u.username != "relay" or u.password != "$(VORN_NATS_PASSWORD)" \
                or u.port != sports["client"]:
            fail(f"{name}: NATS URL {url!r}: want tls://relay:$(VORN_NATS_PASSWORD)@HOST:{sports['client']}")
        hosts.append(u.hostname)
    if sorted(hosts) != sorted(servers):
        fail(f"{name}: NATS servers {hosts}, want the region's {servers}")

    # Disruption budgets: one eviction at a time, of exactly the region's
    # relays and of its NATS servers.
    for component in ("relay", "nats"):
        pdbs = [o for o in kinds("PodDisruptionBudget")
                if selected(o["spec"]["selector"]["matchLabels"], pods) == [(region, component)]]
        if len(pdbs) != 1:
            fail(f"region {region}: {len(pdbs)} disruption budgets of its {component} pods, want 1")
        spec = pdbs[0]["spec"]
        if spec.get("maxUnavailable") != 1 or "minAvailable" in spec:
            fail(f"PodDisruptionBudget {pdbs[0]['metadata']['name']}: want maxUnavailable 1 (one eviction at "
                 f"a time, never blocked), got {spec}")
    if len(kinds("PodDisruptionBudget")) != 2:
        fail(f"region {region}: disruption budgets {[o['metadata']['name'] for o in kinds('PodDisruptionBudget')]}")

    for o in (d, sts):
        check_spread(o, pods)
    check_policies(region, of_region, pods, {"relay": {p["name"]: p for p in relay["ports"]}, "nats": nports})
    return {"conf": conf, "ports": nports, "routes": want_routes}


def check_policies(region, of_region, pods, ports):
    """What the region's NetworkPolicies let in, per pod set and port: the
    relays' public ports from anywhere and their metrics port from the
    monitoring namespace; NATS's client port from the region's relays, its
    route port from its own pods, its monitoring port from the monitoring
    namespace. Nothing else."""
    monitoring = ("namespace", "monitoring")
    want = {
        "relay": {"relay": {"anywhere"}, "stun": {"anywhere"}, "metrics": {monitoring}},
        "nats": {"client": {("pods", (region, "relay"))}, "cluster": {("pods", (region, "nats"))},
                 "monitor": {monitoring}},
    }
    for component, by_port in want.items():
        policies = [o for o in of_region if o["kind"] == "NetworkPolicy"
                    and selected(o["spec"]["podSelector"]["matchLabels"], pods) == [(region, component)]]
        if not policies:
            fail(f"region {region}: no NetworkPolicy for its {component} pods")
        got = {}
        for o in policies:
            if "Ingress" not in o["spec"].get("policyTypes", []):
                fail(f"NetworkPolicy {o['metadata']['name']}: policyTypes {o['spec'].get('policyTypes')}")
            for rule in o["spec"].get("ingress", []):
                sources = set()
                for peer in rule.get("from", [{}]) or [{}]:
                    if not peer:
                        sources.add("anywhere")
                    elif set(peer) == {"podSelector"}:
                        chosen = selected(peer["podSelector"].get("matchLabels"), pods)
                        if len(chosen) != 1:
                            fail(f"NetworkPolicy {o['metadata']['name']}: a rule lets in the pods of {chosen}")
                        sources.add(("pods", chosen[0]))
                    elif set(peer) == {"namespaceSelector"}:
                        labels = peer["namespaceSelector"].get("matchLabels", {})
                        sources.add(("namespace", labels.get("kubernetes.io/metadata.name")))
                    else:
                        fail(f"NetworkPolicy {o['metadata']['name']}: a source {peer} the test does not know")
                if not rule.get("ports"):
                    fail(f"NetworkPolicy {o['metadata']['name']}: a rule opens every port to {sources}")
                for p in rule["ports"]:
                    cp = ports[component].get(p["port"])
                    if not cp or cp.get("protocol", "TCP") != p.get("protocol", "TCP"):
                        fail(f"NetworkPolicy {o['metadata']['name']}: port {p} is no {component} container port")
                    got.setdefault(p["port"], set()).update(sources)
        if got != by_port:
            fail(f"region {region}: the NetworkPolicies let into its {component} pods {got}, want {by_port}")


def nats_config_check(conf, tmp, files, password):
    """The rendered nats.conf as nats-server reads it, with the pod's files
    in `tmp` and its environment; nothing when nats-server is absent."""
    server = shutil.which("nats-server")
    if not server:
        return None
    text = conf
    for path, local in files.items():
        text = text.replace(path, local)
    path = os.path.join(tmp, "nats.conf")
    with open(path, "w") as f:
        f.write(text)
    env = dict(os.environ, POD_NAME="vorn-nats-test-0", VORN_RELAY_PASSWORD=password)
    r = run([server, "-c", path, "-t"], env=env)
    if r.returncode != 0:
        fail(f"nats-server -t of the rendered configuration: {r.stdout}{r.stderr}")
    return server, path, env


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


def free_port():
    import socket
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def container_command(d, binary, tmp, pop_key, nats, metrics_port):
    """The rendered container's arguments and environment on loopback: the
    listen addresses on ephemeral loopback ports (the metrics endpoint on
    `metrics_port` when given), the certificate pair from `tmp`, the PoP key
    given, the event loops as the downward API gives them (the CPU limit
    rounded up), and the backplane's settings from `nats`: the password, the
    region's servers' URLs, in the rendered form, pointed at the local
    server, and its TLS files."""
    c = d["spec"]["template"]["spec"]["containers"][0]
    args = []
    for a in c["args"]:
        name, _, value = a[2:].partition("=")
        if name in ("addr", "stun-listen", "metrics-addr"):
            port = metrics_port if name == "metrics-addr" and metrics_port else 0
            a = f"--{name}=127.0.0.1:{port}"
        elif name in ("tls-cert", "tls-key"):
            a = f"--{name}=" + os.path.join(tmp, os.path.basename(value))
        args.append(a)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    for e in c.get("env", []):
        if e["name"] == "VORN_NATS":
            # The kubelet's expansion of $(VAR) from the variables before
            # it; the region's servers become the local one.
            value = re.sub(r"\$\((\w+)\)", lambda m: env[m.group(1)], e["value"])
            urls = [urllib.parse.urlsplit(u) for u in value.split(",")]
            env[e["name"]] = ",".join(u._replace(netloc=u.netloc.rsplit("@", 1)[0] + "@" + nats["addr"]).geturl()
                                      for u in urls[:1])
        elif e["name"] in nats["files"]:
            env[e["name"]] = nats["files"][e["name"]]
        elif "value" in e:
            env[e["name"]] = e["value"]
        elif e["name"] == "VORN_POP_KEY":
            env[e["name"]] = pop_key
        elif e["name"] == "VORN_NATS_PASSWORD":
            env[e["name"]] = nats["password"]
        elif e["name"] == "VORN_EVENT_LOOPS":
            cpu = str(c["resources"]["limits"]["cpu"])
            env[e["name"]] = str(math.ceil(int(cpu[:-1]) / 1000 if cpu.endswith("m") else float(cpu)))
        else:
            fail(f"env {e['name']}: no way to give it locally")
    return [binary] + args, env


def backplane_pki(tmp):
    """A CA, a NATS server certificate for 127.0.0.1 and a relay client
    certificate, as the backplane's CA issuer would make them."""
    def req(*a):
        r = run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", *a])
        if r.returncode != 0:
            fail(f"openssl req: {r.stderr}")
    files = {n: os.path.join(tmp, n) for n in ("ca.crt", "ca.key", "server.crt", "server.key", "client.crt",
                                                "client.key")}
    req("-x509", "-keyout", files["ca.key"], "-out", files["ca.crt"], "-days", "2", "-subj", "/CN=backplane CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    for who, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth"),
                     ("client", "extendedKeyUsage=clientAuth")):
        csr = os.path.join(tmp, who + ".csr")
        req("-keyout", files[who + ".key"], "-out", csr, "-subj", "/CN=" + who)
        extfile = os.path.join(tmp, who + ".ext")
        with open(extfile, "w") as f:
            f.write(ext.replace("\\n", "\n") + "\n")
        r = run(["openssl", "x509", "-req", "-in", csr, "-CA", files["ca.crt"], "-CAkey", files["ca.key"],
                 "-CAcreateserial", "-days", "2", "-out", files[who + ".crt"], "-extfile", extfile])
        if r.returncode != 0:
            fail(f"openssl x509: {r.stderr}")
    return files


def relays_through_map(root, text, regions, backplanes, binary, cli, known):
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
        # Each region's client Service once, however many replicas it runs.
        if sorted(e["region"] for e in relay_map["relays"]) != sorted(regions):
            fail(f"relay map regions {[e['region'] for e in relay_map['relays']]}, want each of "
                 f"{sorted(regions)} once")
        entries = {e["region"]: e for e in relay_map["relays"]}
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

        # Two Deployments of one region (say, a region's folder copied and
        # its region id left as it was) make no map: the region would be
        # listed twice.
        objects = [o for o in yaml.safe_load_all(text) if o]
        for o in objects:
            if o["kind"] == "Deployment" and o["metadata"]["name"].endswith("us-east"):
                for e in o["spec"]["template"]["spec"]["containers"][0]["env"]:
                    if e["name"] == "VORN_REGION_ID":
                        e["value"] = "eu-west"
        twice = run([sys.executable, os.path.join(root, "relay-map.py"), "--relay-keys", keys_dir],
                    input=yaml.safe_dump_all(objects))
        if twice.returncode == 0 or "both serve region eu-west" not in twice.stderr:
            fail(f"relay-map.py with two Deployments of eu-west: status {twice.returncode}, {twice.stderr}")

        cert, key = os.path.join(tmp, "tls.crt"), os.path.join(tmp, "tls.key")
        r = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=vorn kubernetes test",
                 "-addext", "subjectAltName=" + ",".join("DNS:" + h for h in hosts)])
        if r.returncode != 0:
            fail(f"openssl req: {r.stderr}")
        pki = backplane_pki(tmp)
        # The relay's files as the rendered environment names them.
        relay_files = {"VORN_NATS_CA": pki["ca.crt"], "VORN_NATS_CERT": pki["client.crt"],
                       "VORN_NATS_KEY": pki["client.key"]}
        # The password as the operator is told to make it (a letter first).
        password = "r" + os.urandom(32).hex()
        knows_backplane = "nats" in known

        procs = []
        try:
            local = []
            for region, (d, _, _) in sorted(regions.items()):
                # The region's NATS server from the rendered configuration,
                # its files in tmp, on loopback ports of its own.
                rdir = os.path.join(tmp, "nats-" + region)
                os.mkdir(rdir)
                conf = backplanes[region]["conf"]
                checked = nats_config_check(conf, rdir, {
                    "/etc/nats/tls/tls.crt": pki["server.crt"], "/etc/nats/tls/tls.key": pki["server.key"],
                    "/etc/nats/tls/ca.crt": pki["ca.crt"], "/var/run/nats/nats.pid": os.path.join(rdir, "pid")},
                    password)
                nats_addr = "127.0.0.1:1"  # nothing listens: the relay starts and keeps trying
                if checked:
                    server, conf_path, nenv = checked
                    nlog_path = os.path.join(rdir, "log")
                    nlog = open(nlog_path, "w")
                    n = subprocess.Popen([server, "-c", conf_path, "-a", "127.0.0.1", "-p", "-1", "-m", "-1",
                                          "--cluster", "nats://127.0.0.1:-1"], env=nenv, stdout=nlog, stderr=nlog)
                    procs.append(n)
                    nats_addr = "127.0.0.1:" + wait_for(n, nlog_path,
                                                        r"Listening for client connections on 127\.0\.0\.1:(\d+)"
                                                        ).group(1)
                metrics_port = free_port() if knows_backplane and checked else None
                cmd, env = container_command(d, binary, tmp, pop[region],
                                             {"addr": nats_addr, "password": password, "files": relay_files},
                                             metrics_port)
                log_path = os.path.join(tmp, region + ".log")
                log = open(log_path, "w")
                p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=log)
                procs.append(p)
                port = wait_for(p, log_path, r"listening on 127\.0\.0\.1:(\d+)\n").group(1)
                stun = wait_for(p, log_path, r"STUN responder listening on 127\.0\.0\.1:(\d+)\n").group(1)
                e = dict(entries[region], addr="127.0.0.1:" + port, stun="127.0.0.1:" + stun)
                local.append(e)
                if metrics_port:
                    # A relay that knows the backplane joins its region's
                    # server with the rendered URL, password and files.
                    end = time.monotonic() + 20
                    while True:
                        try:
                            with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=2) as r:
                                if re.search(r"^qel_vorn_backplane_up(\{[^}]*\})? 1(\.0)?$", r.read().decode(), re.M):
                                    break
                        except OSError:
                            pass
                        if time.monotonic() > end:
                            with open(log_path) as f:
                                fail(f"relay of {region} did not join its NATS server:\n{f.read()}")
                        time.sleep(0.1)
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

    # The overlay tells the operator which Secrets to create per region: the
    # PoP key and the backplane's relay password.
    with open(os.path.join(root, "example", "kustomization.yaml")) as f:
        told = re.findall(r"create secret generic (\S+)-eu-west\s*\\\s*\n#\s*--from-file=([\w-]+)=", f.read())
    pop = [t for t in told if t[1] == "pop-key"]
    if not pop:
        fail("example/kustomization.yaml does not say how to create the PoP key Secret")
    pop_secret = (pop[0][0] + "-REGION", pop[0][1])

    text, objects = render(kubectl, os.path.join(root, "example"))
    # Every overlay renders, the base alone too.
    render(kubectl, os.path.join(root, "base"))
    pods = pod_sets(objects)
    deployments = [o for o in objects if o["kind"] == "Deployment"]
    if len(deployments) != 2:
        fail(f"{len(deployments)} relay Deployments, want one per region (2)")
    regions = {}
    backplanes = {}
    for d in deployments:
        region, labels, ports = check_relay(d, objects, known, pop_secret)
        if not region or region in regions:
            fail(f"{d['metadata']['name']}: region id {region!r} missing or not unique")
        if labels.get("app.kubernetes.io/instance") != region:
            fail(f"{d['metadata']['name']}: region id {region} but instance label {labels}")
        regions[region] = (d, labels, ports)
        told_secrets = [(n + "-" + region, k) for n, k in told]
        backplanes[region] = check_region(region, d, objects, pods, told_secrets)

    # The client Services: one per region, in front of exactly its relays.
    services = [o for o in objects if o["kind"] == "Service" and o["spec"].get("clusterIP") != "None"]
    if len(services) != len(regions):
        fail(f"{len(services)} client Services for {len(regions)} regions")
    for o in services:
        sel = o["spec"]["selector"]
        chosen = [r for r, c in selected(sel, pods) if c == "relay"]
        if len(chosen) != 1 or len(selected(sel, pods)) != 1:
            fail(f"Service {o['metadata']['name']} selects the pods of {selected(sel, pods)}")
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
           for o in objects if o["kind"] == "Certificate" and o["spec"]["issuerRef"].get("kind") == "ClusterIssuer"):
        fail("the public Certificates do not use the example issuer's name")

    relays_through_map(root, text, regions, backplanes, binary, cli, known)
    print(f"kubernetes: {len(objects)} objects, regions {sorted(regions)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
