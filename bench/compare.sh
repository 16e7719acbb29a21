#!/usr/bin/env bash
# Ravlin side by side with the libraries a host would pick instead (plain
# sockets, ZeroMQ, ENet, Protocol Buffers, cereal). Installs what is missing,
# builds the comparison programs in a release build, runs every program several
# times, alternating them, and writes the table of medians and the chart.
#
#   bash bench/compare.sh [runs]        (default 5 runs)
#
# With RAVLIN_COMPARE_BEFORE naming the results.txt of an earlier run on the
# same machine, the goal table shows that run's ratios beside this one's.
#
# Output: docs/benchmarks/results.md and docs/benchmarks/chart.png; the raw
# result lines are kept in build/compare/results.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
out=docs/benchmarks
build=build/compare

packages=(cmake ninja-build g++ pkg-config python3 libzmq3-dev libenet-dev
          libprotobuf-dev protobuf-compiler libcereal-dev gnuplot-nox)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

echo "== building the comparison programs (release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLIN_BUILD_TESTS=OFF \
      -DRAVLIN_BUILD_EXAMPLES=OFF -DRAVLIN_INSTALL=OFF -DRAVLIN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target compare -j "$(( $(nproc) > 4 ? 4 : $(nproc) ))"

programs=()
for p in compare_transport_ravlin compare_transport_plain compare_transport_zmq \
         compare_transport_enet compare_marshal_ravlin compare_marshal_protobuf \
         compare_marshal_cereal compare_scale; do
    [ -x "$build/bench/$p" ] && programs+=("$p") || echo "== $p not built (its library is missing)"
done

raw="$build/results.txt"
: >"$raw"
# Each run starts one program later in the list, so no contender always runs
# first (on a cold machine) or right after the same neighbour.
for ((run = 0; run < runs; ++run)); do
    for ((i = 0; i < ${#programs[@]}; ++i)); do
        p=${programs[$(( (i + run) % ${#programs[@]} ))]}
        echo "== run $((run + 1))/$runs: $p"
        if ! timeout 600 "$build/bench/$p" >>"$raw"; then
            echo "FAIL $p all exited-with-error" >>"$raw"
        fi
    done
done

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
versions=$(for m in libzmq libenet protobuf; do
               printf '%s %s; ' "$m" "$(pkg-config --modversion "$m" 2>/dev/null || echo absent)"
           done)
cereal=$(dpkg-query -W -f '${Version}' libcereal-dev 2>/dev/null || echo absent)
machine="Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores of ${cpu:-an unknown CPU}, \
Linux $(uname -r), $(g++ --version | head -1), ${runs} runs; ${versions}cereal ${cereal}."
python3 bench/compare_report.py "$raw" "$out" "$machine"
echo "== wrote $out/results.md and $out/chart.png"
