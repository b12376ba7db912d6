#!/usr/bin/env python3
"""Prints the relay map for clients from a rendered overlay.

    kubectl kustomize deploy/kubernetes/example | deploy/kubernetes/relay-map.py

Reads the rendered objects on standard input and writes one JSON object:

    {"regions": [{"region": "eu-west", "host": "relay-eu-west.example.net",
                  "port": 443, "tls": true, "stun_port": 3478}, ...]}

one entry per relay Deployment, in region order: its region id
(VORN_REGION_ID), the public host name of the Service that selects its pod
(the external-dns.alpha.kubernetes.io/hostname annotation), the Service's
relay (TCP) and STUN (UDP) ports, and whether the relay serves TLS. The map
is taken from the manifests themselves, so it cannot name a region, host or
port that the fleet does not have. Exits 1 when a relay has no region id,
no Service or no host name.
"""
import json
import sys

import yaml

HOST_ANNOTATION = "external-dns.alpha.kubernetes.io/hostname"


def selects(selector, labels):
    return bool(selector) and all(labels.get(k) == v for k, v in selector.items())


def relay_map(objects):
    deployments = [o for o in objects if o.get("kind") == "Deployment"]
    services = [o for o in objects if o.get("kind") == "Service"]
    regions = []
    for d in deployments:
        pod = d["spec"]["template"]
        name = d["metadata"]["name"]
        container = pod["spec"]["containers"][0]
        env = {e["name"]: e.get("value") for e in container.get("env", [])}
        region = env.get("VORN_REGION_ID")
        if not region:
            raise SystemExit(f"relay-map: {name} has no VORN_REGION_ID")
        tls = any(a.startswith(("--tls-cert=", "-tls-cert=")) and a.split("=", 1)[1]
                  for a in container.get("args", []))
        ports = {p["name"]: p for p in container.get("ports", [])}
        matching = [s for s in services
                    if selects(s["spec"].get("selector"), pod["metadata"].get("labels", {}))]
        if len(matching) != 1:
            raise SystemExit(f"relay-map: {name} is selected by {len(matching)} Services, want 1")
        service = matching[0]
        host = service["metadata"].get("annotations", {}).get(HOST_ANNOTATION)
        if not host:
            raise SystemExit(f"relay-map: Service {service['metadata']['name']} has no {HOST_ANNOTATION}")
        entry = {"region": region, "host": host, "tls": tls}
        for sp in service["spec"]["ports"]:
            target = ports.get(sp.get("targetPort")) or next(
                (p for p in ports.values() if p["containerPort"] == sp.get("targetPort")), None)
            if target is None:
                continue
            if target["name"] == "relay":
                entry["port"] = sp["port"]
            elif target["name"] == "stun":
                entry["stun_port"] = sp["port"]
        if "port" not in entry:
            raise SystemExit(f"relay-map: Service {service['metadata']['name']} publishes no relay port")
        regions.append(entry)
    regions.sort(key=lambda r: r["region"])
    return {"regions": regions}


def main():
    objects = [o for o in yaml.safe_load_all(sys.stdin) if o]
    json.dump(relay_map(objects), sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
