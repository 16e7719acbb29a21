#!/usr/bin/env bash
# The network-fault bed: Ravlin hosts in network namespaces of their own, joined
# by a link that delays, drops and cuts packets. Needs root and vde2, nftables,
# iproute2 and iputils-ping (and ENet for its contender), installed here when
# missing; without them the bed says why and is skipped. Prints the table of
# what it measured.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(vde2 nftables iproute2 iputils-ping libenet-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})) && [ "$(id -u)" = 0 ]; then
    echo "== installing: ${missing[*]}"
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends "${missing[@]}"; } || echo "netfault: could not install ${missing[*]}"
fi

cmake --preset ci >/dev/null
cmake --build --preset ci --target netfault_host
# The ENet contender is built where ENet is installed.
cmake --build --preset ci --target netfault_enet netfault_game 2>/dev/null || echo "netfault: no ENet contender"
ctest --test-dir build/ci -L netfault -V --timeout "${RAVLIN_NETFAULT_SECONDS:-480}"
