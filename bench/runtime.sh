#!/bin/sh
# Runtime-build benchmark: PrepareSD of a synthetic full-size SD runtime base for a 16 GiB card,
# against the same reference as bench/prepare.sh, in the same run: xz -T0 -dc | openssl dgst, then
# openssl dgst of the finished artifact (the two passes the build must make).
#
#   bench/runtime.sh [BUILD_DIR] [DATA_BYTES]
# BUILD_DIR is a release build with MOLV_BENCH on (default build/release). The work folder
# (MOLV_BENCH_DIR, default a new folder under /var/tmp) needs about DATA_BYTES x 3 of disk space.
set -eu
build=${1:-build/release}
data_bytes=${2:-314572800}
disk_bytes=17179869184
tool=$build/bench/molv_runtime_bench
[ -x "$tool" ] || { echo "build $tool first: cmake --preset release && cmake --build --preset release" >&2; exit 2; }
work=$(mktemp -d "${MOLV_BENCH_DIR:-/var/tmp}/molv-runtime-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() { # runs "$@" under /usr/bin/time; prints elapsed seconds, keeps peak memory in $work/rss
  /usr/bin/time -f '%e %M' -o "$work/time" "$@"
  read -r elapsed rss < "$work/time"
  echo "$rss" > "$work/rss"
  echo "$elapsed"
}

"$tool" base "$work/base.img" "$data_bytes" > "$work/descriptor.json"
xz -T0 -k "$work/base.img"
rm "$work/base.img"
cat "$work/base.img.xz" > /dev/null

# Each timed command keeps its own output away from the captured time.
build_time=$(seconds sh -c "'$tool' prepare '$work/base.img.xz' '$work/out.molv' \
  '$work/descriptor.json' $disk_bytes > '$work/digest'")
build_rss=$(cat "$work/rss")
allocated=$(( $(stat -c %b "$work/out.molv") * $(stat -c %B "$work/out.molv") ))
xz_hash=$(seconds sh -c "xz -T0 -dc '$work/base.img.xz' | openssl dgst -sha256 > /dev/null")
image_hash=$(seconds sh -c "openssl dgst -sha256 '$work/out.molv' > /dev/null")
awk -v p="$build_time" -v a="$xz_hash" -v b="$image_hash" -v alloc="$allocated" \
    -v data="$data_bytes" -v rss="$build_rss" 'BEGIN {
  ref = a + b
  printf "PrepareSD (16 GiB card)                 %7.2f s\n", p
  printf "reference: xz -T0 -dc | openssl dgst    %7.2f s\n", a
  printf "           openssl dgst of the artifact %7.2f s\n", b
  printf "           together                     %7.2f s   PrepareSD / reference = %.2f\n", ref, p / ref
  printf "artifact allocated %.1f MiB (non-zero data + 16 MiB = %.1f MiB)\n", alloc / 1048576, (data + 16777216) / 1048576
  printf "PrepareSD peak resident memory %d MiB\n", rss / 1024
}'
