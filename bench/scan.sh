#!/usr/bin/env bash
# Skill scan against `find <roots> -name SKILL.md -exec cat {} +`, which
# walks the same roots and reads every SKILL.md (the nested ones included).
# Goal: the scan takes at most a tenth of the baseline's time.
#
# Then the resident memory of repeated forced scans ("Rescan" in the
# library) of 10000 skills: after 30 scans against after the first. Goal:
# near 1 (at most 1.2), so a window left open all day keeps its size.
set -euo pipefail
build="${1:-build-bench}"
bin="$build/scan_bench"
runs=5
work=""
cleanup() { [ -n "$work" ] && rm -rf "$work"; work=""; }
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# skills:nested pairs; SCAN_BENCH_SIZES="10000:1000" runs one size only.
for spec in ${SCAN_BENCH_SIZES:-1000:100 10000:1000 100000:1000}; do
  skills=${spec%%:*} nested=${spec##*:}
  work="$(mktemp -d "${TMPDIR:-/tmp}/scan-bench.XXXXXX")"
  mapfile -t roots < <("$bin" generate "$work" "$skills" "$nested")
  baseline() { find "${roots[@]}" -name SKILL.md -exec cat {} + > /dev/null; }
  baseline  # warm the caches like the scan's warm-up run
  times=()
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    baseline
    end=$(date +%s%N)
    times+=("$(( (end - start) / 1000 ))")
  done
  base_ms=$(printf '%s\n' "${times[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')
  scan_ms=$("$bin" measure "$work" "$runs" 2> "$work/counts")
  ratio=$(awk -v a="$scan_ms" -v b="$base_ms" 'BEGIN { printf "%.2f", a / b }')
  echo "scan_all ${skills} skills + ${nested} nested: scan ${scan_ms} ms, find+cat ${base_ms} ms, ratio ${ratio} (goal <= 0.10); $(cat "$work/counts")"
  cleanup
done

memory_scans=30
work="$(mktemp -d "${TMPDIR:-/tmp}/scan-bench.XXXXXX")"
"$bin" generate "$work" 10000 1000 > /dev/null
read -r first last < <("$bin" memory "$work" "$memory_scans" 2> "$work/counts")
ratio=$(awk -v a="$last" -v b="$first" 'BEGIN { printf "%.2f", a / b }')
echo "forced scans of 10000 skills + 1000 nested: resident ${first} MiB after 1, ${last} MiB after ${memory_scans}, ratio ${ratio} (goal <= 1.20); $(cat "$work/counts")"
cleanup
