#!/usr/bin/env bash
# First full sync of 500 synced skills (5 small files each) from the cloud
# stand-in into an empty home, against one `curl` process fetching the same
# 500 delivery URLs over one connection plus `cp -r && sync` of the synced
# folders. Goal: at most 1.5x. Also the second, unchanged run per skill, and
# the most resident memory the syncing process had during both runs; then
# the most one batch adds to resident memory when a hostile cloud sends
# every package document as large as a valid one can be, chunked, with and
# without a Content-Length beside the chunks. Goal: at most the batch budget
# plus one document's share.
set -euo pipefail
build="${1:-build-bench}"
bin="$build/sync_bench"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skills=${SYNC_BENCH_SKILLS:-500}
work="$(mktemp -d "${TMPDIR:-/tmp}/sync-bench.XXXXXX")"
stop() {
  node "$here/../tools/devstack/devstack.mjs" --stop --pid-file "$work/stack.pid" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT

node "$here/../tools/devstack/devstack.mjs" --profile test --background --pid-file "$work/stack.pid" \
  --info "$work/stack.json" --log "$work/stack.log" > /dev/null
cloud=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).cloud)' "$work/stack.json")
token=$(node "$here/../tools/devstack/session-token.mjs" "$work/stack.json" user_2teammateAvaChen00001)

read -r first_ms second_ms peak_kib < <("$bin" "$cloud" "$token" "$work" "$skills")

mapfile -t urls < "$work/urls"
start=$(date +%s%N)
curl -s "${urls[@]}" > /dev/null
cp -r "$work/home/.agents/skills" "$work/copy" && sync
end=$(date +%s%N)
base_ms=$(awk -v n="$(( end - start ))" 'BEGIN { printf "%.2f", n / 1000000 }')
ratio=$(awk -v a="$first_ms" -v b="$base_ms" 'BEGIN { printf "%.2f", a / b }')
per_skill=$(awk -v a="$second_ms" -v n="$skills" 'BEGIN { printf "%.3f", a / n }')
peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
# The machine's load goes with the numbers: both sides wait on the disk,
# and other programs' flushes move the ratio from run to run.
load=$(cut -d' ' -f1-3 /proc/loadavg)
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
hostile=""
for framing in length+chunked chunked; do
  read -r batch_kib budget_kib document_kib < <("$bin" --hostile "$framing")
  hostile="${hostile}; hostile batch (${framing}) peak $(mib "$batch_kib") MiB"
done
hostile="${hostile} (goal <= budget $(mib "$budget_kib") MiB + one document $(mib "$document_kib") MiB)"
echo "first sync of ${skills} skills: ${first_ms} ms, curl + cp -r && sync ${base_ms} ms, ratio ${ratio} (goal <= 1.50); unchanged run ${second_ms} ms (${per_skill} ms per skill); peak resident memory during the syncs ${peak_mib} MiB${hostile}; load average ${load}"
