#!/usr/bin/env bash
# The Debian packages: built with CPack, installed with dpkg, a consumer built
# against them with find_package and pkg-config and run, the asyncio example run with
# the system's python3 against the installed Python module, then removed again.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(dpkg-dev pkg-config python3 libsodium-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake --workflow --preset package
