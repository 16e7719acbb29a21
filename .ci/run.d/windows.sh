#!/usr/bin/env bash
# The Windows variant: ravlin.dll cross-built with MinGW-w64 and the whole test
# suite run under Wine, with a bounded time. The export check in that suite
# compares the DLL with the Linux build's shared library, built here if missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

# wine64 runs 64-bit programs; the wine package adds the wine and wineserver commands.
packages=(g++-mingw-w64-x86-64-posix wine wine64 googletest binutils python3)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --preset ci >/dev/null
cmake --build --preset ci

# Wine's server for the build's prefix outlives the programs by a few seconds; end it with the run.
stop_wine() { WINEPREFIX="$PWD/build/windows/wine/prefix" wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
timeout "${RAVLIN_WINDOWS_SECONDS:-1200}" cmake --workflow --preset windows
