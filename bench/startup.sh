#!/usr/bin/env bash
# Start-up time and memory of the application window against a bare
# WebKitGTK window that loads the same built interface from file://.
#   time:   from process start until the first page has rendered (hyperfine)
#   memory: summed PSS of the process tree 3 s after that
# Goals: at most 1.3x the baseline's start time and 1.25x its memory.
set -euo pipefail
build="${1:-build-bench}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
app="$build/shell_start_bench"
probe="$build/probe_window"
for program in "$app" "$probe"; do
  if [ ! -x "$program" ]; then echo "startup: $program is missing (build the bench targets)"; exit 1; fi
done
if [ ! -f "$here/web/dist/index.html" ]; then echo "startup: web/dist is missing (make web)"; exit 1; fi

# A display and a session bus of its own, unless we already run inside one.
if [ -z "${NORVELTA_BENCH_INNER:-}" ]; then
  export NORVELTA_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"

# file:// has no site root, so the baseline gets a copy of the interface
# whose absolute asset paths are made relative.
cp -r "$here/web/dist" "$work/dist"
sed -i 's#"/assets/#"./assets/#g; s#"/norvelta.svg#"./norvelta.svg#g' "$work/dist/index.html"
find "$work/dist/assets" -name '*.css' -exec sed -i 's#url(/assets/#url(./#g' {} +
page="$work/dist/index.html"

hyperfine --warmup 2 --runs 15 --export-json "$work/times.json" \
  -n app "$app --mode=exit" -n baseline "$probe $page --mode=exit" 2>&1 | grep -v '^\s*$' || true

pss() { # median of three measurements
  for _ in 1 2 3; do "$@" --mode=pss 2>/dev/null | awk '/^pss_kib/ {print $2}'; done | sort -n | sed -n 2p
}
app_pss="$(pss "$app")"
base_pss="$(pss "$probe" "$page")"

python3 - "$work/times.json" "$app_pss" "$base_pss" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
app, base = times["app"]["median"], times["baseline"]["median"]
app_pss, base_pss = int(sys.argv[2]), int(sys.argv[3])
print(f"start (median): app {app*1000:.0f} ms, baseline {base*1000:.0f} ms, ratio {app/base:.2f}x (goal <= 1.30x)")
print(f"memory (PSS 3 s after ready): app {app_pss/1024:.1f} MiB, baseline {base_pss/1024:.1f} MiB, "
      f"ratio {app_pss/base_pss:.2f}x (goal <= 1.25x)")
PY
