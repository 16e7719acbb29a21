#!/usr/bin/env bash
# System calls and user-space instructions per message (per poll for the scale
# case) of the Ravlin transport contenders, with the plain-socket contender of
# each case beside them, and sessions over UDP beside Ravlin's TCP. Counts
# repeat from run to run where timings do not.
#
#   bash bench/profile.sh [build dir]     (default build/compare; needs perf or
#                                          strace, and valgrind)
#
# System calls come from perf's system-call tracepoints where the machine lets
# perf read them, else from `strace -c -f`, over the whole program run, counting
# only the calls that move data or wait. strace slows each call by tens of
# microseconds, which changes what a poll that leaves out a wait when the host
# turns round at once does: its counts are those of a slower host. (The
# column says which counted.) Instructions come from callgrind, counted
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
    "throughput_1024 compare_transport_ravlin ravlin_poll0 100000"
    "throughput_32 compare_transport_ravlin ravlin_tuned 400000"
    "throughput_1024 compare_transport_ravlin ravlin_tuned 100000"
    "rtt_tcp_32 compare_transport_ravlin ravlin 41000"
    "rtt_tcp_32 compare_transport_plain plain 41000"
    "rtt_udp_32 compare_transport_ravlin ravlin 41002"
    "rtt_udp_32 compare_transport_plain plain 41002"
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

# Only the calls that move data or wait: set-up (sockets, connects, threads) is left out.
io=(sendto recvfrom sendmsg recvmsg sendmmsg recvmmsg write writev read readv poll ppoll
    epoll_wait epoll_pwait epoll_pwait2 epoll_ctl)
events=()
for n in "${io[@]}"; do
    perf stat -e "syscalls:sys_enter_$n" true >/dev/null 2>&1 && events+=("syscalls:sys_enter_$n")
done
counter=strace
[ ${#events[@]} -gt 0 ] && counter=perf

# Writes "<call> <count>" lines for the run of "$@" to $tmp/calls.
count_calls() {
    if [ "$counter" = perf ]; then
        local list
        list=$(IFS=,; echo "${events[*]}")
        perf stat -x, -e "$list" -o "$tmp/perf" "$@" >"$tmp/out" 2>/dev/null || true
        awk -F, '$3 ~ /sys_enter_/ {sub(/.*sys_enter_/, "", $3); print $3, $1 + 0}' \
            "$tmp/perf" >"$tmp/calls"
    else
        strace -c -f -o "$tmp/strace" "$@" >"$tmp/out" 2>/dev/null || true
        local re
        re="^($(IFS='|'; echo "${io[*]}"))$"
        awk -v re="$re" 'NR > 2 && $NF ~ re {print $NF, $4}' "$tmp/strace" >"$tmp/calls"
    fi
}

echo "| case | contender | I/O and wait calls per message ($counter) | the most frequent (per message) | user instructions per message |"
echo "|---|---|---|---|---|"
for c in "${cases[@]}"; do
    read -r name program contender count toggle <<<"$c"
    what="$name/$contender\$"
    run=("$what")
    # bench_session takes its case as arguments: one <sessions|tcp> <size> <messages>.
    [ "$program" = bench_session ] && run=(one "$contender" "${name##*_}" "$count")
    count_calls "$bin/$program" "${run[@]}"
    calls=$(awk '{n += $2} END {print n + 0}' "$tmp/calls")
    top=$(awk -v n="$count" '$2 > 0 {printf "%s %.3f\n", $1, $2 / n}' "$tmp/calls" |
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
