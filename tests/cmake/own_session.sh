#!/bin/sh
# Runs a window test under a virtual X server with a session bus of its own,
# and gives everything that bus starts a runtime and home folder of its own.
# The bus starts services (the Secret Service above all) with its own
# environment, not the test's: with the person's runtime folder, a keyring
# daemon started for the test finds the one of the person's session there,
# hands over to it and never answers on the test's bus, so every Secret
# Service call of the test waits for its time-out; with the person's home
# folder it would open the person's keyrings.
dir=$(mktemp -d "${TMPDIR:-/tmp}/norvelta-session.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' INT TERM
mkdir -m 700 "$dir/runtime" "$dir/home"
export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$@"
