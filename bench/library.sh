#!/usr/bin/env bash
# The library view with 5,000 generated skills over the six agent folders, in
# the real window (library_bench), against its goals:
#   first rows painted after choosing the library (scan cached) <= 150 ms
#   search latency per keystroke, p95 over 200 keystrokes       <= 50 ms
#   rows in the DOM <= the visible rows plus overscan
#   no page task longer than 50 ms while a Refresh all of 10,000 skills is answered
# (the page's tasks are timed by a MessageChannel loop, as WebKitGTK has no
# "longtask" entries; the longest task of the whole Refresh all, native scan
# included, is printed beside it)
set -euo pipefail
build="${1:-build-bench}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$build/library_bench"
if [ ! -x "$program" ]; then echo "library: $program is missing (build the bench targets)"; exit 1; fi
if [ ! -f "$here/web/dist-harness/harness/index.html" ]; then echo "library: web/dist-harness is missing (make web)"; exit 1; fi

if [ -z "${NORVELTA_BENCH_INNER:-}" ]; then
  export NORVELTA_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"

# The machine may be shared: several runs, each with the load it met, and
# the goals judged on the medians.
runs="${LIBRARY_RUNS:-3}"
results="$work/results"
for run in $(seq "$runs"); do
  load="$(cut -d' ' -f1 /proc/loadavg)"
  rm -rf "$HOME" && mkdir -p "$HOME"
  out="$("$program" "$here/web/dist-harness" 5000 2>"$work/stderr")" || { cat "$work/stderr" >&2; exit 1; }
  echo "run $run (load $load): $(tr '\n' ' ' <<<"$out")"
  echo "$load $out" | tr '\n' ' ' >>"$results"
  echo >>"$results"
done
python3 - "$results" <<'PY'
import re, statistics, sys
rows = []
for line in open(sys.argv[1]):
    fields = line.split()
    values = dict(zip(fields[1::2], fields[2::2]))
    nums = lambda key: [float(x) if re.match(r"^-?[0-9.]+$", x) else x for x in values[key].strip("[]").replace('"', "").split(",")]
    rows.append({
        "load": float(fields[0]),
        "first": nums("first_rows_ms")[0],
        "first_dom": nums("first_rows_in_dom_ms")[0],
        "p95": nums("search_p95_ms")[0],
        "rows": nums("rows_in_dom"),
        "stall": nums("longest_stall_ms"),
    })
med = lambda values: statistics.median(values)
first, first_dom = med([r["first"] for r in rows]), med([r["first_dom"] for r in rows])
p95 = med([r["p95"] for r in rows])
rendered, allowed = max(r["rows"][0] for r in rows), rows[0]["rows"][1]
whole, answer = med([r["stall"][0] for r in rows]), med([r["stall"][1] for r in rows])
longtask = rows[0]["stall"][2]
print(f"medians of {len(rows)} runs, load {', '.join(str(r['load']) for r in rows)}:")
def verdict(name, value, goal, note=""):
    print(f"{name:<34} {value:8.0f} (goal <= {goal:g}) {'ok' if value <= goal else 'MISSED'}{note}")
verdict("first rows painted (ms)", first, 150, f"  (in the DOM after {first_dom:.0f} ms)")
verdict("search p95 (ms)", p95, 50)
verdict("rows in DOM (most of any run)", rendered, allowed)
verdict("longest page task, answer (ms)", answer, 50, f"  (whole Refresh all: {whole:.0f} ms; longtask entries: {longtask})")
PY
