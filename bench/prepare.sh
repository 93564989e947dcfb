#!/bin/sh
# Whole-preparation benchmark: Prepare of a synthetic full-size base against, in the same run, the
# two passes it must make done by the standard tools (xz -T0 -dc | openssl dgst, then openssl dgst
# of the finished image), and against the limit of two in-memory SHA-256 passes.
#
#   bench/prepare.sh [BUILD_DIR] [IMAGE_BYTES] [DATA_BYTES]
# BUILD_DIR is a release build with MOLV_BENCH on (default build/release). The work folder
# (MOLV_BENCH_DIR, default a new folder under /var/tmp) needs about DATA_BYTES x 3 of disk space.
set -eu
build=${1:-build/release}
image_bytes=${2:-10772021248}
data_bytes=${3:-314572800}
tool=$build/bench/molv_prepare_bench
[ -x "$tool" ] || { echo "build $tool first: cmake --preset release && cmake --build --preset release" >&2; exit 2; }
work=$(mktemp -d "${MOLV_BENCH_DIR:-/var/tmp}/molv-prepare-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() { # runs "$@" under /usr/bin/time; prints elapsed seconds, keeps peak memory in $work/rss
  /usr/bin/time -f '%e %M' -o "$work/time" "$@"
  read -r elapsed rss < "$work/time"
  echo "$rss" > "$work/rss"
  echo "$elapsed"
}

echo "base: $image_bytes bytes, $data_bytes of non-zero data" >&2
"$tool" base "$work/base.img" "$image_bytes" "$data_bytes" > "$work/descriptor.json"
xz -T0 -k "$work/base.img"
rm "$work/base.img"
echo "compressed: $(stat -c %s "$work/base.img.xz") bytes" >&2

# Page cache warm for both sides alike.
cat "$work/base.img.xz" > /dev/null

prepare=$(seconds "$tool" prepare "$work/base.img.xz" "$work/out.img" "$work/descriptor.json" \
  > "$work/digest")
prepare_rss=$(cat "$work/rss")
allocated=$(( $(stat -c %b "$work/out.img") * $(stat -c %B "$work/out.img") ))

xz_hash=$(seconds sh -c "xz -T0 -dc '$work/base.img.xz' | openssl dgst -sha256 > /dev/null")
image_hash=$(seconds openssl dgst -sha256 "$work/out.img")
rm "$work/out.img"
xz_alone=$(seconds sh -c "xz -T0 -dc '$work/base.img.xz' > /dev/null")
xz_rss=$(cat "$work/rss")

rate=$(openssl speed -seconds 3 -evp sha256 2>/dev/null | awk '/^sha256/ {print $NF}' | tr -d k)
awk -v p="$prepare" -v a="$xz_hash" -v b="$image_hash" -v x="$xz_alone" -v rate="$rate" \
    -v n="$image_bytes" -v alloc="$allocated" -v data="$data_bytes" -v rss="$prepare_rss" \
    -v xrss="$xz_rss" 'BEGIN {
  ref = a + b; limit = 2 * n / (rate * 1000);
  printf "Prepare                                 %7.2f s\n", p
  printf "reference: xz -T0 -dc | openssl dgst    %7.2f s\n", a
  printf "           openssl dgst of the image    %7.2f s\n", b
  printf "           together                     %7.2f s   Prepare / reference = %.2f\n", ref, p / ref
  printf "limit: two SHA-256 passes at %.2f GB/s  %7.2f s   Prepare / limit = %.2f\n", rate / 1e6, limit, p / limit
  printf "xz -T0 -dc > /dev/null                  %7.2f s   peak %d MiB\n", x, xrss / 1024
  printf "output allocated %.1f MiB (non-zero data + 16 MiB = %.1f MiB)\n", alloc / 1048576, (data + 16777216) / 1048576
  printf "Prepare peak resident memory %d MiB\n", rss / 1024
}'
