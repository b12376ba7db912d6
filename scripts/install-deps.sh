#!/usr/bin/env bash
# Installs the Debian packages that building and testing vorn need, only
# those that are missing. Runs `apt-get update` once, and only when it must
# install something.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl python3 python3-cryptography python3-yaml
  help2man dpkg-dev
)
# Optional real-peer tools used by tests that skip when they are absent.
optional=(coturn prometheus)

# --fuzz: also the compiler of the fuzz targets (make fuzz): clang 19, whose
# headers handle libstdc++ 12's std::expected, and its libFuzzer and
# sanitizer runtimes. --coverage: the same plus the LLVM tools that turn a
# coverage build's profiles into line counts. Neither is needed to build,
# run or test the relay.
case "${1:-}" in
  --fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
  --coverage) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
  "") ;;
  *) echo "usage: $0 [--fuzz|--coverage]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
opt_missing=()
if [ "${VORN_SKIP_OPTIONAL:-0}" != "1" ]; then
  for p in "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || opt_missing+=("$p")
  done
fi

if [ ${#missing[@]} -eq 0 ] && [ ${#opt_missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#opt_missing[@]} -gt 0 ]; then
  echo "installing optional test peers: ${opt_missing[*]}"
  # Optional: tests that need these skip when they are absent. Their
  # services must not start on install.
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  $SUDO apt-get install -y -qq --no-install-recommends "${opt_missing[@]}" || echo "optional packages not installed; their tests will skip"
  $SUDO rm -f /usr/sbin/policy-rc.d
fi
