#!/usr/bin/env bash
# The time from start to the first library rows with a stored session
# (5,000 generated skills over the six agent folders), split into its
# phases, as a ratio to the bare WebKitGTK window of the start-up benchmark
# (probe_window: process start until the same built interface rendered).
# Each phase ends at a mark of startup_phases_bench (see there):
#   window    process start -> the window's first page starts loading
#   script    -> the interface's script has run
#   provider  -> the provider's script, through the relay, restored the session
#   server    -> the server check answered and the frame shows
#   scan      -> the library's first rows are in the page (scan answered)
#   paint     -> a frame with them was painted
# The stand-ins run on the ports this build's profile names, like `make run`;
# when those are taken the measure is skipped.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
build="${1:-build-bench}"
runs="${STARTUP_PHASES_RUNS:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
app="$build/startup_phases_bench"
probe="$build/probe_window"
for program in "$app" "$probe"; do
  if [ ! -x "$program" ]; then echo "startup phases: $program is missing (build the bench targets)"; exit 1; fi
done
if [ ! -f "$here/web/dist/index.html" ]; then echo "startup phases: web/dist is missing (make web)"; exit 1; fi

if [ -z "${NORVELTA_BENCH_INNER:-}" ]; then
  export NORVELTA_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build"
fi

for port in 18780 18781 18782 18783 18784 19886; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "startup phases: skipped, port $port is in use (is \`make run\` or a sign-in test running?)"
    exit 0
  fi
done

work="$(mktemp -d)"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
keyring=""
stack=""
cleanup() {
  if [ -n "$stack" ]; then node "$here/tools/devstack/devstack.mjs" --stop --pid-file "$work/stack.pid" >/dev/null 2>&1 || true; fi
  if [ -n "$keyring" ]; then kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$HOME" <<'PY'
import os, sys
roots = [".agents/skills", ".cursor/skills", ".claude/skills", ".codebuddy/skills", ".workbuddy/skills", ".codex/skills"]
for i in range(5000):
    name = f"bench-skill-{i:05d}"
    folder = os.path.join(sys.argv[1], roots[i % 6], name)
    os.makedirs(folder)
    with open(os.path.join(folder, "SKILL.md"), "w") as f:
        f.write(f"---\nname: {name}\ndescription: Generated skill number {i} for the library benchmark\n---\n\nDo task {i}.\n")
PY

# The stored session lives in the Secret Service: an unlocked keyring of our own.
printf 'norvelta-bench-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
for _ in $(seq 100); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
       --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then break; fi
  sleep 0.1
done

node "$here/tools/devstack/devstack.mjs" --profile run --background --pid-file "$work/stack.pid" \
  --info "$work/stack.json" --log "$work/stack.log" >/dev/null
stack=1
export PATH="$here/tools/devstack/fake-browser:$PATH"
sh "$here/tools/devstack/fake-browser/make-default"
export NORVELTA_FAKE_BROWSER_LOG="$work/browser.log"
signed=0
timeout "${STARTUP_SIGN_IN_LIMIT:-300}" "$app" --sign-in >"$work/sign-in.out" 2>"$work/sign-in.err" || signed=$?
if [ "$signed" != 0 ]; then
  echo "startup phases: the sign-in did not finish (status $signed)"
  grep -v "dbus-daemon\|SpiRegistry\|GNOME_KEYRING" "$work/sign-in.err" | tail -5 || true
  if [ -n "${BENCH_TRACE:-}" ]; then tail -n 20 "$work/stack.log" || true; fi
  exit 1
fi

python3 - "$app" "$probe" "$here/web/dist" "$work" "$runs" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
app, probe, dist, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])

def load():
    return open("/proc/loadavg").read().split()[0]

# file:// has no site root: the baseline gets a copy with relative asset paths.
copy = os.path.join(work, "dist")
shutil.copytree(dist, copy)
index = os.path.join(copy, "index.html")
text = open(index).read().replace('"/assets/', '"./assets/').replace('"/norvelta.svg', '"./norvelta.svg')
open(index, "w").write(text)
for name in os.listdir(os.path.join(copy, "assets")):
    if name.endswith(".css"):
        path = os.path.join(copy, "assets", name)
        open(path, "w").write(open(path).read().replace("url(/assets/", "url(./"))

phases = ["window", "script", "provider", "server", "scan", "paint"]
marks = ["navigation", "script", "provider", "frame", "rows", "painted"]
app_runs, probe_runs, loads = [], [], []
for _ in range(runs):
    loads.append(load())
    started = time.time() * 1000
    out = subprocess.run([app], capture_output=True, text=True, timeout=300).stdout
    line = next((l for l in out.splitlines() if l.startswith("marks ")), None)
    if line is None:
        print("startup phases: a run showed no library rows")
        continue
    m = json.loads(line[6:])
    ends = [m[k] for k in marks]
    app_runs.append([b - a for a, b in zip([started] + ends[:-1], ends)])
    started = time.time() * 1000
    subprocess.run([probe, index, "--mode=exit"], capture_output=True, timeout=120)
    probe_runs.append(time.time() * 1000 - started)
if not app_runs:
    sys.exit(1)
median = [statistics.median(r[i] for r in app_runs) for i in range(len(phases))]
total = statistics.median(sum(r) for r in app_runs)
base = statistics.median(probe_runs)
print(f"start to first library rows, stored session, 5,000 skills ({len(app_runs)} runs, load {' '.join(loads)}):")
for name, value in zip(phases, median):
    print(f"  {name:<9} {value:7.0f} ms  {value / base:5.2f}x of the bare window")
print(f"  total     {total:7.0f} ms  {total / base:5.2f}x of the bare window ({base:.0f} ms, median)")
PY
