#!/usr/bin/env bash
# Fails when clang-format would change any C++ file of the project.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang-format >/dev/null 2>&1; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-format
fi
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "formatting: clean"
