#!/usr/bin/env bash
# Rebuilding a verified layer from its gzip full object against `gzip -dc | openssl dgst -sha256`
# of the same object in the same run. Prints the best of a few rounds of each and their ratio
# (throughput of the rebuild over the pipeline's; the goal is at least 0.9).
#
#   bench/gzip_layer.sh [MiB of layer, default 1024] [rounds, default 3]
#
# Needs the optimised build: cmake --preset release && cmake --build --preset release
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
rounds=${2:-3}
tool=build/release/bench/molv_gzip_layer
[[ -x $tool ]] || { echo "build $tool first (release preset)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/var/tmp}/molv-gzip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A layer like a real one: a tar of the system's programs, libraries and text, repeated to size.
bytes=$(( mib * 1024 * 1024 ))
tar -cf - /usr/bin /usr/lib /usr/share/doc 2>/dev/null | head -c "$bytes" >"$work/sample" || true
: >"$work/layer.tar"
while (( $(stat -c %s "$work/layer.tar") < bytes )); do cat "$work/sample" >>"$work/layer.tar"; done
truncate -s "$bytes" "$work/layer.tar"
rm "$work/sample"
gzip -6 -c "$work/layer.tar" >"$work/full.gz"
want=$(sha256sum "$work/layer.tar" | cut -d' ' -f1)
rm "$work/layer.tar"
cat "$work/full.gz" >/dev/null

now() { date +%s.%N; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
best_pipe=; best_tool=
for r in $(seq 1 "$rounds"); do
  t0=$(now)
  gzip -dc "$work/full.gz" | openssl dgst -sha256 >/dev/null
  t1=$(now)
  pipe=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  rm -f "$work/layer"
  out=$("$tool" "$work/full.gz" "$bytes" "$work/layer")
  took=${out%% *}
  [[ "$out" == *" $want" ]] || { echo "layer digest differs" >&2; exit 1; }
  printf 'round %d: gzip -dc | openssl dgst %.2fs, layer rebuild %.2fs\n' "$r" "$pipe" "$took"
  best_pipe=$(least "$best_pipe" "$pipe")
  best_tool=$(least "$best_tool" "$took")
done
printf 'full object: %d bytes for a layer of %d bytes\n' "$(stat -c %s "$work/full.gz")" "$bytes"
printf 'best: gzip -dc | openssl dgst %.2fs, layer rebuild (written, hashed) %.2fs\n' \
  "$best_pipe" "$best_tool"
printf 'ratio rebuild / pipeline throughput: %.2f\n' \
  "$(awk -v t="$best_tool" -v p="$best_pipe" 'BEGIN { print p / t }')"
