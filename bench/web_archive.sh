#!/usr/bin/env bash
# Web bundle extraction against `unzip -q` on the same file system, in the
# same run: an archive of 30,000 small entries in 300 folders (goal: at most
# 1.2x the time of unzip).
set -euo pipefail
build="${1:-build-bench}"
bin="$build/web_archive_bench"
runs=5
work="$(mktemp -d "${TMPDIR:-/tmp}/web-archive-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/site"
for d in $(seq 0 299); do
  mkdir -p "$work/site/d$d"
  for f in $(seq 0 99); do printf 'asset %s/%s %0200d\n' "$d" "$f" 0 > "$work/site/d$d/f$f.js"; done
done
(cd "$work/site" && zip -qr "$work/bundle.zip" .)

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
times=()
for i in $(seq 0 "$runs"); do
  mkdir -p "$work/unzip"
  start=$(date +%s%N)
  unzip -q "$work/bundle.zip" -d "$work/unzip"
  end=$(date +%s%N)
  rm -rf "$work/unzip"
  [ "$i" -gt 0 ] && times+=("$(( (end - start) / 1000 ))")
done
base=$(printf '%s\n' "${times[@]}" | median | awk '{ printf "%.2f", $1 / 1000 }')
ours=$("$bin" "$work/bundle.zip" "$work/ours" "$runs")
ratio=$(awk -v a="$ours" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
echo "extract_web_archive (30,000 entries): ${ours} ms, unzip -q ${base} ms, ratio ${ratio}x (goal <= 1.2)"
