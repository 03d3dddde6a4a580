#!/usr/bin/env bash
# The library view with 5,000 generated skills over the six agent folders, in
# the real window (library_bench), against its goals:
#   first rows painted after choosing the library (scan cached) <= 150 ms
#   search latency per keystroke, p95 over 200 keystrokes       <= 50 ms
#   rows in the DOM <= the visible rows plus overscan
#   no page task longer than 50 ms while a Refresh all of 10,000 skills is answered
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

out="$("$program" "$here/web/dist-harness" 5000 2>"$work/stderr")" || { cat "$work/stderr" >&2; exit 1; }
echo "$out"
first=$(awk '/^first_rows_ms/ {print $2}' <<<"$out")
p95=$(awk '/^search_p95_ms/ {print $2}' <<<"$out")
rows=$(awk '/^rows_in_dom/ {print $2}' <<<"$out" | tr -d '[]')
stall=$(awk '/^longest_stall_ms/ {print $2}' <<<"$out" | tr -d '[]' | cut -d, -f1)
verdict() { awk -v v="$2" -v g="$3" -v n="$1" 'BEGIN { printf "%-28s %8s (goal <= %s) %s\n", n, v, g, (v+0 <= g+0 ? "ok" : "MISSED") }'; }
verdict "first rows (ms)" "$first" 150
verdict "search p95 (ms)" "$p95" 50
verdict "rows in DOM" "${rows%,*}" "${rows#*,}"
verdict "longest page task (ms)" "$stall" 50
