#!/usr/bin/env bash
# The README's main-job command: builds the demo and runs it to its table.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release && cmake --build --preset demo
