#!/usr/bin/env bash
# The web process's memory over a long session of use in the real window
# (window_memory_bench): a fixed number of rounds of view switches, market
# and library searches, the SKILL.md dialog, Rescan and language switches
# against the cloud stand-in. Prints the web process's resident set and
# proportional set size after the last round (and after 40 s more without
# input) as a ratio to those after the warm-up round, and the page's live
# JavaScript heap from JavaScriptCore's collection log.
# Goal: at most 1.25x after the rounds (40 by default; WINDOW_MEMORY_ROUNDS
# sets another number, WINDOW_MEMORY_PARTS drives only some parts of a round:
# discover, library, dialog, rescan, views, language).
set -euo pipefail
build="${1:-build-bench}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$build/window_memory_bench"
rounds="${WINDOW_MEMORY_ROUNDS:-40}"
# Another build of the window tests' page may be measured in its place.
harness="${WINDOW_MEMORY_HARNESS:-$here/web/dist-harness}"
if [ ! -x "$program" ]; then echo "window_memory: $program is missing (build the bench targets)"; exit 1; fi
if [ ! -f "$harness/harness/index.html" ]; then echo "window_memory: web/dist-harness is missing (make web)"; exit 1; fi

if [ -z "${NORVELTA_BENCH_INNER:-}" ]; then
  export NORVELTA_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build"
fi

work="$(mktemp -d)"
stop() {
  node "$here/tools/devstack/devstack.mjs" --stop --pid-file "$work/stack.pid" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"

# The stand-ins listen on the fixed ports of the test profile, which the
# test suites share: the lock keeps them apart while this runs.
exec 9> /tmp/norvelta-ports.lock
flock 9
node "$here/tools/devstack/devstack.mjs" --profile test --background --pid-file "$work/stack.pid" \
  --info "$work/stack.json" --log "$work/stack.log" > /dev/null
export NORVELTA_DEVSTACK_DIR="$here/tools/devstack"
# The page cannot read its own heap in WebKitGTK; JavaScriptCore's
# collection log in the web process's error output gives the live heap
# after each full collection instead.
export JSC_logGC=1

out="$("$program" "$harness" "$work/stack.json" "$rounds" 2>"$work/stderr")" || { cat "$work/stderr" >&2; exit 1; }
echo "$out"
python3 - "$rounds" "$work/stderr" <<PY
import re
import sys
rounds = sys.argv[1]
values = {line.split()[0]: line.split()[1:] for line in """$out""".splitlines() if line.strip()}
rss = values["web_rss_kib"]
pss = values["web_pss_kib"]
heap = values["js_heap_bytes"]
# "... => 12090kb, p=..." ends each collection; the full ones give the live heap.
full = [int(m.group(1)) for m in re.finditer(r"FullCollection.*?=> ([0-9]+)kb", open(sys.argv[2], errors="replace").read(), re.S)]
print(f"web process after {rounds} rounds ({values['rounds'][1]} s): RSS {int(rss[0])/1024:.0f} -> {int(rss[1])/1024:.0f} MiB, "
      f"ratio {float(rss[2]):.2f}x (goal <= 1.25x) {'ok' if float(rss[2]) <= 1.25 else 'MISSED'}")
idle = values["web_rss_idle_kib"]
print(f"web process RSS after 40 s more idle: {int(idle[1])/1024:.0f} MiB, ratio {float(idle[2]):.2f}x")
print(f"web process PSS: {int(pss[0])/1024:.0f} -> {int(pss[1])/1024:.0f} MiB, ratio {float(pss[2]):.2f}x")
if heap[0] == "unavailable" and len(full) >= 2:
    print(f"page JS heap (live after a full collection, JavaScriptCore's log): first {full[0]/1024:.1f} MiB, "
          f"last {full[-1]/1024:.1f} MiB, most {max(full)/1024:.1f} MiB over {len(full)} collections")
elif heap[0] == "unavailable":
    print("page JS heap: unavailable")
else:
    print(f"page JS heap (live, after a full collection): {int(heap[0])/1048576:.1f} -> {int(heap[1])/1048576:.1f} MiB, ratio {float(heap[2]):.2f}x")
PY
