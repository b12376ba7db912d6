#!/usr/bin/env bash
# Installs the Debian packages that building and testing vorn need, only
# those that are missing. Runs `apt-get update` once, and only when it must
# install something. Leaves the machine's own service policy
# (/usr/sbin/policy-rc.d) as it found it.
#
#   install-deps.sh             build, test and package (make test, make package)
#   install-deps.sh --build     only what compiling the programs needs (the
#                               container image's build stage)
#   install-deps.sh --fuzz      also clang 19 and its libFuzzer (make fuzz)
#   install-deps.sh --coverage  also clang 19 and the LLVM tools (coverage)
#   install-deps.sh --image     also mmdebstrap and podman (make image)
#
# The default also unpacks Debian's kubernetes-client into
# build/tools/kubernetes-client (for `kubectl kustomize` in the manifest
# test) without installing it: the package would replace a kubectl that the
# machine may already have.
set -euo pipefail
cd "$(dirname "$0")/.."

# Compiling and configuring (CMake finds all of these).
build=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libnats-dev
  python3 help2man
)
# Testing and packaging; ccache makes rebuilds of unchanged sources cheap
# (the build uses it when it is installed). nats-server: the backplane's
# tests start NATS clusters of it; its service must not start on install
# (see below).
tools=(
  ccache openssl python3-cryptography python3-yaml
  dpkg-dev lintian nats-server
)
# Optional real-peer tools, a TLS scanner (tests/ops tls_policy_test.py) and
# linters (shellcheck, yamllint: tests/ops lint_test.py), used by tests that
# skip when they are absent.
optional=(coturn prometheus sslscan shellcheck yamllint)

mode=${1:-}
case "$mode" in
  --build) tools=(); optional=() ;;
  --fuzz) tools+=(clang-19 libclang-rt-19-dev) ;;
  --coverage) tools+=(clang-19 libclang-rt-19-dev llvm-19) ;;
  --image) tools+=(mmdebstrap podman) ;;
  "") ;;
  *) echo "usage: $0 [--build|--fuzz|--coverage|--image]" >&2; exit 2 ;;
esac
if [ "${VORN_SKIP_OPTIONAL:-0}" = "1" ]; then optional=(); fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${build[@]}" "${tools[@]}"; do installed "$p" || missing+=("$p"); done
opt_missing=()
for p in "${optional[@]}"; do installed "$p" || opt_missing+=("$p"); done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ] || [ ${#opt_missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
fi
# Services of the packages installed here (nats-server, the optional test
# peers) must not start on install. A policy-rc.d that the machine has is
# its own rule and stays as it is; where there is none, a temporary one
# that forbids starting is put in place while installing and removed
# afterwards, also when the installation fails.
made_policy=0
forbid_starting() {
  if [ ! -e /usr/sbin/policy-rc.d ] && [ ! -L /usr/sbin/policy-rc.d ]; then
    made_policy=1
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
    printf '#!/bin/sh\n# Temporary: scripts/install-deps.sh keeps services from starting.\nexit 101\n' |
      $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
  fi
}
allow_starting() {
  if [ "$made_policy" = 1 ]; then
    $SUDO rm -f /usr/sbin/policy-rc.d
    trap - EXIT
    made_policy=0
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  forbid_starting
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  allow_starting
fi
if [ ${#opt_missing[@]} -gt 0 ]; then
  echo "installing optional test peers: ${opt_missing[*]}"
  # Optional: tests that need these skip when they are absent.
  forbid_starting
  $SUDO apt-get install -y -qq --no-install-recommends "${opt_missing[@]}" ||
    echo "optional packages not installed; their tests will skip"
  allow_starting
fi

# kubectl for the manifest test: unpacked, never installed.
if [ -z "$mode" ] && [ ! -x build/tools/kubernetes-client/usr/bin/kubectl ]; then
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download -qq kubernetes-client 2>/dev/null) ||
     ($SUDO apt-get update -qq && cd "$tmp" && apt-get download -qq kubernetes-client 2>/dev/null); then
    mkdir -p build/tools
    rm -rf build/tools/kubernetes-client
    dpkg-deb -x "$tmp"/kubernetes-client_*.deb build/tools/kubernetes-client
    echo "unpacked $(basename "$tmp"/kubernetes-client_*.deb) into build/tools/kubernetes-client"
  else
    echo "kubernetes-client could not be downloaded; the manifest test will skip"
  fi
  rm -rf "$tmp"
fi
