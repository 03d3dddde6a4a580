#!/usr/bin/env bash
# Reading and validating a received package document (the record reader's
# JSON parse, Base64 decoding, path checks and the package digest) against
# `base64 -d | sha256sum` over the same content bytes, for one 20 MiB file
# and for 1,000 files of 20 KiB. Goal: at most 1.0x the baseline.
# Also prints the two candidate parsers' times on the same document.
set -euo pipefail
build="${1:-build-bench}"
bin="$build/package_parse_bench"
runs=7
work="$(mktemp -d "${TMPDIR:-/tmp}/package-parse-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Median wall time in ms of a shell command (one warm-up run first).
time_ms() {
  local times=() start end
  eval "$1" > /dev/null
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    eval "$1" > /dev/null
    end=$(date +%s%N)
    times+=("$(( (end - start) / 1000 ))")
  done
  printf '%s\n' "${times[@]}" | median | awk '{ printf "%.2f", $1 / 1000 }'
}

"$bin" generate "$work"
for which in big many; do
  read -r ours simd sax dom decode hash < <("$bin" measure "$work" "$which" "$runs")
  base=$(time_ms "base64 -d '$work/$which.b64' | sha256sum")
  ratio=$(awk -v a="$ours" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  label=$([ "$which" = big ] && echo "one 20 MiB file" || echo "1,000 files of 20 KiB")
  echo "read + validate package ($label): ${ours} ms, base64 -d | sha256sum ${base} ms, ratio ${ratio}x (goal <= 1.0)"
  echo "  parse alone: simdjson DOM ${simd} ms, nlohmann SAX ${sax} ms, nlohmann DOM ${dom} ms; Base64 decode ${decode} ms, digest ${hash} ms"
done
