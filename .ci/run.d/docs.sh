#!/usr/bin/env bash
# The optional API reference: installs Doxygen when missing and builds the docs target.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v doxygen >/dev/null 2>&1; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends doxygen
fi
cmake --preset release >/dev/null
cmake --build --preset release --target docs
test -f build/release/docs/html/index.html
