#!/usr/bin/env bash
# Cloud client round trips against the cloud stand-in (tools/devstack):
# 200 sequential `server_status` commands, against one `curl` process that
# fetches the same route 200 times over one kept-alive connection
# (`curl -s URL URL ...`, process start included). Goal: at most 1.2x.
set -euo pipefail
build="${1:-build-bench}"
bin="$build/server_status_bench"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
calls=200
runs=5
work="$(mktemp -d "${TMPDIR:-/tmp}/server-status-bench.XXXXXX")"
stop() {
  node "$here/../tools/devstack/devstack.mjs" --stop --pid-file "$work/stack.pid" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT

node "$here/../tools/devstack/devstack.mjs" --profile test --background --pid-file "$work/stack.pid" \
  --info "$work/stack.json" --log "$work/stack.log" > /dev/null
cloud=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).cloud)' "$work/stack.json")
url="$cloud/api/v1/health"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
urls=()
for _ in $(seq "$calls"); do urls+=("$url"); done
curl -s "${urls[@]}" > /dev/null  # warm-up
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  curl -s "${urls[@]}" > /dev/null
  end=$(date +%s%N)
  times+=("$(( (end - start) / 1000 ))")
done
curl_ms=$(printf '%s\n' "${times[@]}" | median | awk '{ printf "%.2f", $1 / 1000 }')

read -r router_ms direct_ms < <("$bin" "$cloud" "$calls" "$runs")
ratio=$(awk -v a="$router_ms" -v b="$curl_ms" 'BEGIN { printf "%.2f", a / b }')
ratio_direct=$(awk -v a="$direct_ms" -v b="$curl_ms" 'BEGIN { printf "%.2f", a / b }')
echo "server_status x${calls}: ${router_ms} ms through the router (${direct_ms} ms direct), curl one process ${curl_ms} ms, ratio ${ratio} (${ratio_direct} direct; goal <= 1.20)"
