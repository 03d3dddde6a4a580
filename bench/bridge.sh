#!/usr/bin/env bash
# Command bridge cost in a real window against a bare message-handler probe.
set -euo pipefail
build="${1:-build-bench}"
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$build/bridge_bench" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
