#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a bounded time each, starting from
# the committed seeds in fuzz/corpus/<target>/ (copied, so the run never edits them).
set -euo pipefail
dir=$1
seconds=$2
shopt -s nullglob
for target in "$dir"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=$(mktemp -d)
    seeds="$(dirname "$0")/../fuzz/corpus/${name#fuzz_}"
    if [ -d "$seeds" ]; then cp "$seeds"/* "$corpus"/ 2>/dev/null || true; fi
    echo "-- $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$corpus" 2>&1 | tail -n 12
    rm -rf "$corpus"
done
