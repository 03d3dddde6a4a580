#!/usr/bin/env bash
# Package digest, validation of received packages and staged installation,
# each against a baseline measured in the same run:
#   package_hash over 20 MiB        vs  openssl speed -evp sha256 -bytes 16384 (goal >= 0.90x its throughput)
#   validate_remote_package         vs  base64 -d | sha256sum over the same content bytes
#   install_package_with_overwrite  vs  cp -r + sync of the same skill folder
set -euo pipefail
build="${1:-build-bench}"
bin="$build/package_bench"
runs=5
work="$(mktemp -d "${TMPDIR:-/tmp}/package-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Median wall time in ms of a shell command (one warm-up run first).
time_ms() {
  local times=() start end
  eval "$1" > /dev/null
  for _ in $(seq "$runs"); do
    [ -n "${2:-}" ] && eval "$2"
    start=$(date +%s%N)
    eval "$1" > /dev/null
    end=$(date +%s%N)
    times+=("$(( (end - start) / 1000 ))")
  done
  printf '%s\n' "${times[@]}" | median | awk '{ printf "%.2f", $1 / 1000 }'
}

"$bin" generate "$work"
bytes=20971520

# Digest throughput against OpenSSL's own SHA-256 loop.
hash_ms=$("$bin" hash "$work" "$runs")
openssl_kbs=$(openssl speed -evp sha256 -bytes 16384 -seconds 2 2>/dev/null | awk '/^sha256/ { sub("k", "", $2); print $2 }')
ours_mbs=$(awk -v b="$bytes" -v ms="$hash_ms" 'BEGIN { printf "%.0f", b / (ms / 1000) / 1e6 }')
openssl_mbs=$(awk -v k="$openssl_kbs" 'BEGIN { printf "%.0f", k * 1000 / 1e6 }')
ratio=$(awk -v a="$ours_mbs" -v b="$openssl_mbs" 'BEGIN { printf "%.2f", a / b }')
echo "package_hash 20 MiB: ${hash_ms} ms (${ours_mbs} MB/s), openssl speed ${openssl_mbs} MB/s, ratio ${ratio}x (goal >= 0.90)"

for which in big many; do
  read -r with_parse alone < <("$bin" validate "$work" "$which" "$runs")
  base=$(time_ms "base64 -d '$work/$which.b64' | sha256sum")
  ratio=$(awk -v a="$alone" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  ratio_parse=$(awk -v a="$with_parse" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  label=$([ "$which" = big ] && echo "one 20 MiB file" || echo "1,000 files of 20 KiB")
  echo "validate_remote_package ($label): ${alone} ms (${with_parse} ms with the JSON parse), base64 -d | sha256sum ${base} ms, ratio ${ratio} (${ratio_parse} with parse)"
done

# A first install does what `cp -r` does; a replacement also moves the old
# copy aside and removes it, which the baseline does not do.
for which in many big; do
  base=$(time_ms "cp -r '$work/src-$which/bench' '$work/cp-$which' && sync" "rm -rf '$work/cp-$which'")
  first=$("$bin" install "$work" "$which" "$runs" fresh)
  replace=$("$bin" install "$work" "$which" "$runs")
  ratio=$(awk -v a="$first" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  ratio_replace=$(awk -v a="$replace" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  label=$([ "$which" = many ] && echo "1,000 files of 1 KiB" || echo "one 20 MiB file")
  echo "install_package_with_overwrite ($label): first install ${first} ms, replacing ${replace} ms; cp -r + sync ${base} ms; ratio ${ratio} (${ratio_replace} replacing)"
done
