#!/usr/bin/env bash
# The soak test: about a minute of TCP and UDP peers coming and going against one
# accepting manager of each kind, on the CI build. Its figures are printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset ci >/dev/null
cmake --build --preset ci --target ravlin_soak
ctest --test-dir build/ci -L '^soak$' --output-on-failure --verbose
