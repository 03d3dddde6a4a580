#!/bin/sh
# Runs a test in a network namespace of its own, with only its own loopback
# interface, where the system lets us make one (root, or user namespaces).
# The window tests that sign in through the built application need the
# sign-in service's fixed port, which an open Norvelta window (make run)
# holds on the machine's loopback; in a namespace of their own the port is
# always theirs, and the stand-ins they start cannot meet any other run's
# either. Where no namespace can be made the test does not run at all
# (ctest reports it skipped): it must never take the fixed port on the
# machine's own loopback, where it would keep a window from starting.
if unshare --net -- ip link set lo up 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
fi
echo "skipped: no network namespace of its own can be made here (needs root or user namespaces)," \
  "and the test would take the sign-in service's fixed port on the machine's loopback" >&2
exit 77
