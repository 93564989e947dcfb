#!/usr/bin/env bash
# Writing a preload bundle against the standard tools doing the same work in the same run: cp of
# the same objects, then openssl dgst -sha256 of the copies. Prints the best of a few rounds of
# each, their ratio and the writer's peak memory.
#
#   bench/bundle_write.sh [GiB of objects, default 4] [rounds, default 3]
#
# Needs the optimised build: cmake --preset release && cmake --build --preset release
set -euo pipefail
cd "$(dirname "$0")/.."
gib=${1:-4}
rounds=${2:-3}
tool=build/release/bench/molv_bundle_write
[[ -x $tool ]] || { echo "build $tool first (release preset)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/var/tmp}/molv-bundle-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/objects" "$work/copies"

# A manifest- and configuration-sized object, then layers of random bytes making up the rest.
random() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -pass "pass:$2" -nosalt -pbkdf2; }
random 1200 manifest >"$work/objects/manifest"
random 3000 config >"$work/objects/config"
layers=6
per=$(( gib * 1024 * 1024 * 1024 / layers ))
for i in $(seq 1 $layers); do random $(( per + i * 4099 )) "layer$i" >"$work/objects/layer$i"; done
chmod 600 "$work/objects"/*
: >"$work/list"
for f in "$work/objects"/*; do
  echo "sha256:$(sha256sum "$f" | cut -d' ' -f1) $f" >>"$work/list"
done
bytes=$(cat "$work/objects"/* | wc -c)
cat "$work/objects"/* >/dev/null

now() { date +%s.%N; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
best_base=; best_base_sync=; best_write=; peak=0
for r in $(seq 1 "$rounds"); do
  rm -f "$work/copies"/* "$work/bundle"; sync
  t0=$(now)
  cp "$work/objects"/* "$work/copies/"
  openssl dgst -sha256 "$work/copies"/* >/dev/null
  t1=$(now)
  sync "$work/copies"/*
  t2=$(now)
  base=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  base_sync=$(awk -v a="$t0" -v b="$t2" 'BEGIN { print b - a }')
  rm -f "$work/copies"/*; sync

  out=$(/usr/bin/time -v "$tool" "$work/bundle" "$work/list" 2>"$work/time")
  write=${out%% *}
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  (( rss > peak )) && peak=$rss
  printf 'round %d: cp + openssl dgst %.2fs (%.2fs with sync), bundle Write %.2fs\n' \
    "$r" "$base" "$base_sync" "$write"
  best_base=$(least "$best_base" "$base")
  best_base_sync=$(least "$best_base_sync" "$base_sync")
  best_write=$(least "$best_write" "$write")
done
sha=$(sha256sum "$work/bundle" | cut -d' ' -f1)
[[ "$out" == *" $sha" ]] || { echo "bundle digest differs from sha256sum" >&2; exit 1; }
printf 'objects: %d bytes in %d files\n' "$bytes" $(( layers + 2 ))
printf 'best: cp + openssl dgst %.2fs (%.2fs with sync), Write %.2fs (flushed)\n' \
  "$best_base" "$best_base_sync" "$best_write"
printf 'ratio Write / (cp + openssl dgst): %.2f (with sync: %.2f)\n' \
  "$(awk -v w="$best_write" -v b="$best_base" 'BEGIN { print w / b }')" \
  "$(awk -v w="$best_write" -v b="$best_base_sync" 'BEGIN { print w / b }')"
printf 'Write peak memory: %d KiB\n' "$peak"
