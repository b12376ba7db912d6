#!/usr/bin/env python3
"""Prints the relay map for clients from a rendered overlay.

    kubectl kustomize deploy/kubernetes/example \\
      | deploy/kubernetes/relay-map.py --relay-keys keys/ > relays.json

Reads the rendered objects on standard input and writes the relay map that
the client library and vorn-cli read (--relay-map):

    {"relays": [{"region": "eu-west", "addr": "relay-eu-west.example.net:443",
                 "stun": "relay-eu-west.example.net:3478", "tls": true,
                 "server_name": "relay-eu-west.example.net",
                 "relay_key": "<Base64 public key>"}, ...]}

one entry per region, in region order: the region's client Service, the
one public address in front of all its relay replicas. The replicas share
their clients' keys over the region's backplane, so any of them serves any
client of the region and the map names the Service once, however many
replicas run. The entry has the region id (VORN_REGION_ID of the relay
Deployment), the public host name of the Service that selects its pods
(the external-dns.alpha.kubernetes.io/hostname annotation) with the
Service's relay (TCP) and STUN (UDP) ports, whether the relay serves TLS
(and then the host as the name its certificate carries), and, for a relay
with proof of possession, its PoP public key.

The public keys come from files the operator supplies, never from the
cluster: with --relay-keys DIR, DIR/<region>.pub holds what
`vorn-cli pubkey < key` prints for that region's private key (the Base64
line and the hex line, which must agree; a lone Base64 line is refused,
since that is what a private key file looks like). A relay that enforces
proof of possession needs its file: a client told to check the relay key
cannot home on it otherwise. The private key never enters the map.

The map is taken from the manifests themselves, so it cannot name a region,
host or port that the fleet does not have. Exits 1 with a message when a
relay has no region id, no Service or several, no host name, or a missing
or malformed key file, or when two Deployments claim one region or one
Service. Objects other than the relays (the NATS servers are a
StatefulSet) are not relays.
"""
import argparse
import base64
import binascii
import json
import os
import sys

import yaml

HOST_ANNOTATION = "external-dns.alpha.kubernetes.io/hostname"


def fail(msg):
    raise SystemExit("relay-map: " + msg)


def selects(selector, labels):
    return bool(selector) and all(labels.get(k) == v for k, v in selector.items())


def flag_values(args):
    """--name=value arguments (the manifests' form) as a dict; a bare
    --name is "true"."""
    out = {}
    for a in args:
        if a.startswith("-"):
            name, _, value = a.lstrip("-").partition("=")
            out[name] = value if "=" in a else "true"
    return out


def read_public_key(path, region):
    try:
        with open(path) as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError as e:
        fail(f"region {region}: {path}: {e.strerror}")
    if len(lines) != 2:
        fail(f"region {region}: {path} must hold the two lines `vorn-cli pubkey` prints "
             f"(a public key in Base64 and in hex); a single line looks like a private key")
    try:
        raw = base64.b64decode(lines[0], validate=True)
    except (binascii.Error, ValueError):
        fail(f"region {region}: {path}: the first line is not Base64")
    if len(raw) != 32 or raw.hex() != lines[1].lower():
        fail(f"region {region}: {path}: the Base64 and hex lines are not the same 32-byte key")
    return lines[0]


def enforces_pop(flags, env):
    """Proof of possession in enforce mode: a key from the environment or
    the command line, and --pop-enforce true."""
    has_key = "VORN_POP_KEY" in env or flags.get("pop-key")
    enforce = flags.get("pop-enforce", "1" if env.get("VORN_POP_ENFORCE", {}).get("value") == "1" else "false")
    return bool(has_key) and enforce.lower() in ("1", "t", "true")


def relay_map(objects, keys_dir=None):
    deployments = [o for o in objects if o.get("kind") == "Deployment"]
    services = [o for o in objects if o.get("kind") == "Service"]
    relays = []
    seen = {}  # region or Service name: the Deployment that claimed it
    for d in deployments:
        pod = d["spec"]["template"]
        name = d["metadata"]["name"]
        container = pod["spec"]["containers"][0]
        env = {e["name"]: e for e in container.get("env", [])}
        region = env.get("VORN_REGION_ID", {}).get("value")
        if not region:
            fail(f"{name} has no VORN_REGION_ID")
        flags = flag_values(container.get("args", []))
        tls = bool(flags.get("tls-cert"))
        ports = {p["name"]: p for p in container.get("ports", [])}
        matching = [s for s in services
                    if selects(s["spec"].get("selector"), pod["metadata"].get("labels", {}))]
        if len(matching) != 1:
            fail(f"{name} is selected by {len(matching)} Services, want 1")
        service = matching[0]
        for claim in (f"region {region}", f"Service {service['metadata']['name']}"):
            if claim in seen:
                fail(f"{name} and {seen[claim]} both serve {claim}: one Deployment per region, "
                     f"whose replicas share one Service")
            seen[claim] = name
        host = service["metadata"].get("annotations", {}).get(HOST_ANNOTATION)
        if not host:
            fail(f"Service {service['metadata']['name']} has no {HOST_ANNOTATION}")
        published = {}
        for sp in service["spec"]["ports"]:
            target = ports.get(sp.get("targetPort")) or next(
                (p for p in ports.values() if p["containerPort"] == sp.get("targetPort")), None)
            if target is not None:
                published[target["name"]] = sp["port"]
        if "relay" not in published:
            fail(f"Service {service['metadata']['name']} publishes no relay port")
        entry = {"region": region, "addr": f"{host}:{published['relay']}", "tls": tls}
        if "stun" in published:
            entry["stun"] = f"{host}:{published['stun']}"
        if tls:
            entry["server_name"] = host
        key_file = os.path.join(keys_dir, region + ".pub") if keys_dir else None
        if key_file and os.path.exists(key_file):
            entry["relay_key"] = read_public_key(key_file, region)
        elif enforces_pop(flags, env):
            fail(f"region {region} enforces proof of possession: give its public key as "
                 f"{key_file or '--relay-keys DIR, with DIR/' + region + '.pub'} "
                 f"(vorn-cli pubkey < the region's private key)")
        relays.append(entry)
    relays.sort(key=lambda r: r["region"])
    return {"relays": relays}


def main():
    parser = argparse.ArgumentParser(description="Prints the relay map for clients from a rendered overlay.")
    parser.add_argument("--relay-keys", metavar="DIR",
                        help="directory of REGION.pub files, each what `vorn-cli pubkey` prints for the "
                             "region's PoP key")
    args = parser.parse_args()
    objects = [o for o in yaml.safe_load_all(sys.stdin) if o]
    json.dump(relay_map(objects, args.relay_keys), sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
