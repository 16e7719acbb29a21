#!/usr/bin/env bash
# System calls and user-space instructions per message (per poll for the scale
# case) of the Ravlin transport contenders, with the plain-socket contender of
# each case beside them, and sessions over UDP beside Ravlin's TCP. Counts
# repeat from run to run where timings do not.
#
#   bash bench/profile.sh [build dir]     (default build/compare; needs strace and valgrind)
#
# System calls come from `strace -c -f` over the whole program run, counting
# only the calls that move data or wait; instructions from callgrind, counted
# only inside Ravlin's poll in the scale case (1,000 servicing steps, the
# divisor there) and over the whole run otherwise. Write, read and poll also
# count the few the set-up makes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/compare}
bin="$build/bench"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# case  program  contender  messages-or-polls  [callgrind toggle]
cases=(
    "throughput_32 compare_transport_ravlin ravlin 400000"
    "throughput_32 compare_transport_plain plain 400000"
    "throughput_1024 compare_transport_ravlin ravlin 100000"
    "throughput_1024 compare_transport_plain plain 100000"
    "throughput_32 compare_transport_ravlin ravlin_tuned 400000"
    "throughput_1024 compare_transport_ravlin ravlin_tuned 100000"
    "rtt_tcp_32 compare_transport_ravlin ravlin 41000"
    "rtt_tcp_32 compare_transport_plain plain 41000"
    "udp_rate_32 compare_transport_ravlin ravlin 200000"
    "udp_rate_32 compare_transport_plain plain 200000"
    "scale_5000 compare_scale ravlin 1000 *SocketManager::poll*"
    "scale_5000 compare_scale plain 1000"
    # Sessions over UDP (default path size 1,280) beside Ravlin's TCP, one-way
    # reliable messages: bench_session's own cases, counted the same way.
    "sessions_32 bench_session sessions 400000"
    "sessions_32 bench_session tcp 400000"
    "sessions_1024 bench_session sessions 100000"
    "sessions_1024 bench_session tcp 100000"
)

echo "| case | contender | I/O and wait calls per message | the most frequent (per message) | user instructions per message |"
echo "|---|---|---|---|---|"
for c in "${cases[@]}"; do
    read -r name program contender count toggle <<<"$c"
    what="$name/$contender\$"
    run=("$what")
    # bench_session takes its case as arguments: one <sessions|tcp> <size> <messages>.
    [ "$program" = bench_session ] && run=(one "$contender" "${name##*_}" "$count")
    strace -c -f -o "$tmp/strace" "$bin/$program" "${run[@]}" >"$tmp/out" 2>/dev/null || true
    # Only the calls that move data or wait: set-up (sockets, connects, threads) is left out.
    io='^(sendto|recvfrom|sendmsg|recvmsg|sendmmsg|recvmmsg|write|writev|read|readv|poll|ppoll|epoll_wait|epoll_pwait|epoll_pwait2|epoll_ctl)$'
    calls=$(awk -v re="$io" 'NR > 2 && $NF ~ re {n += $4} END {print n + 0}' "$tmp/strace")
    top=$(awk -v re="$io" -v n="$count" 'NR > 2 && $NF ~ re {printf "%s %.3f\n", $NF, $4 / n}' "$tmp/strace" |
              sort -k2 -nr | head -4 | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
    args=(--tool=callgrind --callgrind-out-file="$tmp/cg")
    [ -n "${toggle:-}" ] && args+=(--toggle-collect="$toggle")
    valgrind "${args[@]}" "$bin/$program" "${run[@]}" >/dev/null 2>&1 || true
    ir=$(callgrind_annotate "$tmp/cg" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    printf '| %s | `%s` | %.3f | %s | %s |\n' "$name" "$contender" \
        "$(awk -v a="$calls" -v n="$count" 'BEGIN {print a / n}')" "$top" \
        "$(awk -v a="${ir:-0}" -v n="$count" 'BEGIN {printf "%.0f", a / n}')"
    toggle=
done
