#!/usr/bin/env python3
"""Turns the RESULT lines of the comparison programs into a Markdown table of
medians with ratios to Ravlin, and a PNG chart of the same (through gnuplot).

Usage: compare_report.py RAW_RESULTS OUT_DIR [MACHINE_TEXT]
The chart's data and gnuplot script are kept beside RAW_RESULTS.
"""
import collections
import math
import os
import statistics
import subprocess
import sys

# Benchmarks in the order they are shown, with what each one measures.
BENCHMARKS = [
    ("throughput_32", "One-way throughput, 400,000 messages of 32 bytes (ENet: reliable packets)"),
    ("throughput_1024", "One-way throughput, 100,000 messages of 1024 bytes (ENet: reliable packets)"),
    ("rtt_tcp_32", "Round trip of a 32-byte message over TCP, 20,000 trips"),
    ("rtt_udp_32", "Round trip of a 32-byte message over UDP (ENet: reliable), 20,000 trips"),
    ("udp_rate_32", "UDP datagrams of 32 bytes, 200,000 sent, at most 32 ahead of the last acknowledgement"),
    ("marshal_game", "Marshalling the game structure, 1,024 values x 1,000 passes"),
    ("scale_10", "One poll with 10 idle TCP peers and one busy peer"),
    ("scale_100", "One poll with 100 idle TCP peers and one busy peer"),
    ("scale_1000", "One poll with 1,000 idle TCP peers and one busy peer"),
    ("scale_5000", "One poll with 5,000 idle TCP peers and one busy peer"),
    ("scale_timers_10", "The same with keep-alives every second and a peer time-out (Ravlin), 10 idle peers"),
    ("scale_timers_100", "The same with keep-alives and a peer time-out, 100 idle peers"),
    ("scale_timers_1000", "The same with keep-alives and a peer time-out, 1,000 idle peers"),
    ("scale_timers_5000", "The same with keep-alives and a peer time-out, 5,000 idle peers"),
]

# Metrics: heading, whether higher is better, format, shown in the chart.
METRICS = {
    "msg_per_s": ("messages/s", True, "{:,.0f}", True),
    "MB_per_s": ("MB/s", True, "{:,.1f}", False),
    "median_us": ("median µs", False, "{:,.1f}", True),
    "p99_us": ("p99 µs", False, "{:,.1f}", True),
    "lost": ("lost", False, "{:,.0f}", False),
    "ns_per_encode": ("ns/encode", False, "{:,.1f}", True),
    "ns_per_decode": ("ns/decode", False, "{:,.1f}", True),
    "bytes_per_msg": ("bytes/msg", False, "{:,.1f}", True),
    "us_per_poll": ("µs/poll", False, "{:,.2f}", True),
}

REFERENCE = "ravlin"

# The transport's goals: a ratio of two contenders' medians in one run, the
# bound it should meet, and whether the ratio must stay at or below it.
GOALS = [
    ("TCP round trip, 32 B: `ravlin` / blocking `plain`", "rtt_tcp_32", "median_us",
     "ravlin", "plain", 1.10, True),
    ("UDP round trip, 32 B: `ravlin` / blocking `plain`", "rtt_udp_32", "median_us",
     "ravlin", "plain", 1.10, True),
    ("UDP datagram rate, 32 B: `ravlin` / `plain`", "udp_rate_32", "msg_per_s",
     "ravlin", "plain", 1.0, False),
    ("TCP one-way, 1024 B, defaults: `ravlin` / `zeromq`", "throughput_1024", "msg_per_s",
     "ravlin", "zeromq", 1.5, False),
    ("TCP one-way, 1024 B: `ravlin_tuned` / `plain`", "throughput_1024", "msg_per_s",
     "ravlin_tuned", "plain", 0.75, False),
    ("TCP one-way, 32 B: `ravlin_tuned` / `plain`", "throughput_32", "msg_per_s",
     "ravlin_tuned", "plain", 0.6, False),
    ("one poll, 5,000 idle peers: `ravlin` / `plain` poll(2)", "scale_5000", "us_per_poll",
     "ravlin", "plain", 0.99, True),
]


def goal_ratio(values, bench, metric, a, b):
    va, vb = values.get((bench, a, metric)), values.get((bench, b, metric))
    if not va or not vb:
        return None
    return statistics.median(va) / statistics.median(vb)


def goals(values, before):
    """The goal table, with the ratio of an earlier run (`before`) beside this one's."""
    lines = ["**Goals of the transport**: each ratio from one run of both contenders.\n",
             "| ratio | goal | before | after | met |", "|---|---|---|---|---|"]
    for title, bench, metric, a, b, bound, at_most in GOALS:
        now = goal_ratio(values, bench, metric, a, b)
        then = goal_ratio(before, bench, metric, a, b) if before else None
        show = lambda r: "—" if r is None else f"{r:.2f}"
        met = "—" if now is None else ("yes" if (now <= bound if at_most else now >= bound) else "no")
        goal = ("at most " if at_most else "at least ") + f"{bound:g}"
        lines.append(f"| {title} | {goal} | {show(then)} | {show(now)} | {met} |")
    return "\n".join(lines) + "\n\n"


def read(path):
    values = collections.defaultdict(list)
    failures = collections.Counter()
    for line in open(path, encoding="utf-8"):
        parts = line.split()
        if len(parts) == 5 and parts[0] == "RESULT":
            values[(parts[1], parts[2], parts[3])].append(float(parts[4]))
        elif len(parts) >= 3 and parts[0] == "FAIL":
            failures[(parts[1], parts[2])] += 1
    return values, failures


def table(values, failures):
    medians = {k: statistics.median(v) for k, v in values.items()}
    lines, chart = [], []
    for bench, title in BENCHMARKS:
        contenders = []
        for (b, c, _m) in values:
            if b == bench and c not in contenders:
                contenders.append(c)
        for (b, c) in failures:
            if b == bench and c not in contenders:
                contenders.append(c)
        if not contenders:
            continue
        contenders.sort(key=lambda c: (not c.startswith(REFERENCE), c != REFERENCE, c))
        metrics = [m for m in METRICS if any((bench, c, m) in medians for c in contenders)]
        lines.append(f"**{bench}**: {title}.\n")
        head = ["contender"] + [METRICS[m][0] for m in metrics] + ["runs"]
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "---|" * len(head))
        for c in contenders:
            cells = [f"`{c}`"]
            for m in metrics:
                v = medians.get((bench, c, m))
                ref = medians.get((bench, REFERENCE, m))
                if v is None:
                    cells.append("—")
                    continue
                text = METRICS[m][2].format(v)
                if c != REFERENCE and ref and m != "lost":
                    text += f" (×{v / ref:.2f})"
                    if METRICS[m][3] and v > 0:
                        better = v / ref if METRICS[m][1] else ref / v
                        chart.append((f"{bench} {c} {METRICS[m][0]}", better))
                cells.append(text)
            runs = max((len(values.get((bench, c, m), [])) for m in metrics), default=0)
            failed = failures.get((bench, c), 0)
            cells.append(f"{runs}" + (f", {failed} failed" if failed else ""))
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines), chart


def draw(chart, out_dir, work_dir):
    data = os.path.join(work_dir, "chart.dat")
    lo = 2 ** math.floor(math.log2(min(0.5, min(v for _, v in chart))))
    hi = 2 ** math.ceil(math.log2(max(2.0, max(v for _, v in chart))))
    tics = []
    t = lo
    while t <= hi:
        tics.append(f'"{t:g}" {t:g}' if t >= 1 else f'"1/{1 / t:g}" {t:g}')
        t *= 2
    with open(data, "w", encoding="utf-8") as f:
        for i, (label, v) in enumerate(chart):
            # Red where the contender does better than Ravlin, blue where Ravlin does.
            color = 0xCC4444 if v > 1 else 0x4477AA
            f.write(f'{i} {v:.6g} "{label}" {color}\n')
    height = max(400, 22 * len(chart) + 120)
    script = f"""
set terminal pngcairo noenhanced size 1100,{height} font "DejaVu Sans,10"
set output "{os.path.join(out_dir, 'chart.png')}"
set title "Each contender against Ravlin (= 1). Red, right of 1: the contender does better; blue: Ravlin does"
set logscale x 2
set xrange [{lo:g}:{hi:g}]
set xtics ({", ".join(tics)})
set grid xtics
set yrange [{len(chart)}:-1]
set ytics nomirror font ",8"
set style fill solid 0.7
unset key
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb "black"
# boxxyerror columns: x, y, x from, x to, y from, y to: a bar from 1 to the ratio.
plot "{data}" using (1):1:($2 < 1 ? $2 : 1):($2 < 1 ? 1 : $2):($1-0.35):($1+0.35):4:ytic(3) \\
     with boxxyerror lc rgb variable
"""
    gp = os.path.join(work_dir, "chart.gp")
    with open(gp, "w", encoding="utf-8") as f:
        f.write(script)
    subprocess.run(["gnuplot", gp], check=True)


def main():
    raw, out_dir = sys.argv[1], sys.argv[2]
    machine = sys.argv[3] if len(sys.argv) > 3 else ""
    values, failures = read(raw)
    text, chart = table(values, failures)
    # RAVLIN_COMPARE_BEFORE names the raw results of an earlier run on the same
    # machine, for the before column of the goal table.
    before_path = os.environ.get("RAVLIN_COMPARE_BEFORE")
    before = read(before_path)[0] if before_path else None
    text = goals(values, before) + text
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "results.md"), "w", encoding="utf-8") as f:
        f.write("<!-- Written by bench/compare.sh; do not edit by hand. -->\n")
        if machine:
            f.write(machine.strip() + "\n\n")
        f.write("Medians over all runs; (×r) is the contender's figure divided by Ravlin's "
                "(`ravlin`, default settings). For rates higher is better; for times and "
                "sizes lower is better.\n\n")
        f.write(text)
    if chart:
        draw(chart, out_dir, os.path.dirname(os.path.abspath(raw)))
    print(text)


if __name__ == "__main__":
    main()
