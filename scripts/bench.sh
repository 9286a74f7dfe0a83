#!/usr/bin/env bash
# Runs the performance benchmarks of the protected road side by side with their bare floors and
# prints every ratio beside its goal. Usage: scripts/bench.sh [build dir] (default build/default);
# REPS sets the repetitions per benchmark (medians are reported).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
reps=${REPS:-7}
out=$(mktemp -d /tmp/lumavane-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')  cores: $(nproc)  load at start: $(load)"

common=(--benchmark_format=json --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true)
"$build/bench/bench_ipc_service" --benchmark_filter='^Memory/' --benchmark_format=json \
    >"$out/memory.json"
"$build/bench/bench_ipc_service" --benchmark_filter='^(Kept|Fresh|Many|Idle)/Paired' \
    --benchmark_min_time=0.5 "${common[@]}" >"$out/ipc.json"
"$build/bench/bench_config_store" \
    --benchmark_filter='^BM_(PutChangedConfig|BareWriteFsyncRenameDirFsync|PutUnchangedConfig)$' \
    "${common[@]}" >"$out/store.json"
"$build/bench/bench_ipc_data" --benchmark_filter='^BM_SyncConfig_ReadPaired$' \
    --benchmark_min_time=0.5 "${common[@]}" >"$out/data.json"
echo "load at end: $(load)"

python3 - "$out" <<'PY'
import json, sys, os
d = sys.argv[1]
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
runs = {}
for f in ("memory", "ipc", "store", "data"):
    for b in json.load(open(os.path.join(d, f + ".json")))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{b['name']}: {b.get('error_message')}")
        # "Many/Service/iterations:1/manual_time" and the like: the first two parts name it
        name = "/".join(b.get("run_name", b["name"]).split("/")[:2])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("run_type") == "iteration" and name in runs and runs[name].get("_median"):
            continue
        b["_median"] = b.get("run_type") == "aggregate"
        b["_ns"] = b["real_time"] * scale[b["time_unit"]]
        if b["_median"] or name not in runs:
            runs[name] = b

def ns(n): return runs[n]["_ns"]
def c(n, k): return runs[n][k]
rows = []
def row(what, ours, bare, ratio, goal, ok):
    rows.append((what, ours, bare, f"{ratio:.3f}", goal, "-" if ok is None else "yes" if ok else "NO"))

for kind, what, goal in (("Kept", "kept connection round trip", 1.1),
                         ("Fresh", "fresh connection (connect, peer check, query, close)", 1.5)):
    p = kind + "/Paired"
    r = c(p, "ratio")
    row(what, f"{c(p, 'service_us'):.1f} us", f"{c(p, 'echo_us'):.1f} us", r, f"<= {goal:.2f}", r <= goal)
    if kind == "Kept":
        r = c(p, "epoll_ratio")
        row("  the same for the bare epoll echo (for scale)", f"{c(p, 'epoll_us'):.1f} us", f"{c(p, 'echo_us'):.1f} us", r, "-", None)
p = "Many/Paired"
r = c(p, "ratio")
row("100 concurrent clients, queries/s", f"{c(p, 'service_qps'):.0f}", f"{c(p, 'echo_qps'):.0f}", r, ">= 0.90", r >= 0.9)
s, f = c(p, "slowest_us"), c(p, "fastest_us")
row("100 clients: slowest / fastest client's median", f"{s:.1f} us", f"{f:.1f} us", s / f, "(not starved)", s / f <= 2)
p = "Idle/Paired"
r = c(p, "ratio")
row("10 active beside 1,000 idle, queries/s", f"{c(p, 'service_qps'):.0f}", f"{c(p, 'echo_qps'):.0f}", r, ">= 0.90", r >= 0.9)
s, f = c(p, "slowest_us"), c(p, "fastest_us")
row("10 active beside 1,000 idle: slowest / fastest client's median", f"{s:.1f} us", f"{f:.1f} us", s / f, "(not starved)", s / f <= 2)
r = c(p, "latency_ratio")
row("active latency with / without 1,000 idle", f"{c(p, 'idle_us'):.1f} us", f"{c(p, 'alone_us'):.1f} us", r, "<= 1.10", r <= 1.1)
r = c(p, "echo_latency_ratio")
row("  the same on the bare echo (for scale)", f"{c(p, 'echo_idle_us'):.1f} us", f"{c(p, 'echo_alone_us'):.1f} us", r, "-", None)
m = runs["Memory/Service"]
r = m["pss_after_kb"] / m["pss_idle_kb"]
row("Pss after the load / idle", f"{m['pss_after_kb']:.0f} kB", f"{m['pss_idle_kb']:.0f} kB", r, "<= 1.10", r <= 1.1)
r = m["anon_after_kb"] / m["anon_idle_kb"]
row("RssAnon after the load / idle", f"{m['anon_after_kb']:.0f} kB", f"{m['anon_idle_kb']:.0f} kB", r, "<= 1.10", r <= 1.1)
b = m["idle_conn_bytes"]
row("an idle connection while open / 4 KiB", f"{b:.0f} B", "4096 B", b / 4096, "<= 1.00", b <= 4096)
r = ns("BM_PutChangedConfig") / ns("BM_BareWriteFsyncRenameDirFsync")
row("changed Config::put / bare write+flush+rename+dir flush", f"{ns('BM_PutChangedConfig')/1e3:.0f} us", f"{ns('BM_BareWriteFsyncRenameDirFsync')/1e3:.0f} us", r, "<= 1.20", r <= 1.2)
io = c("BM_PutUnchangedConfig", "io_calls")
row("unchanged Config::put: I/O calls per put", f"{io:.0f}", "0", io, "= 0", io == 0)
p = "BM_SyncConfig_ReadPaired"
r = c(p, "ratio")
row("typed SyncConfig read, speed vs simdjson DOM parse (by turns)", f"{c(p, 'ours_ns')/1e3:.2f} us", f"{c(p, 'simdjson_ns')/1e3:.2f} us", r, ">= 0.40", r >= 0.4)

print()
print("| What | Ours | Bare | Ratio | Goal | Met |")
print("|---|---|---|---|---|---|")
for x in rows:
    print("| " + " | ".join(str(v) for v in x) + " |")
PY
