#!/usr/bin/env bash
# Thread scaling: runs torva on the bench studies (DimSPD 1 and 2, 46 x 46 x 22 grid, about
# 20,000 mask voxels, 20 subjects with 3 to 5 images) with 1 and with 2 worker threads and
# prints the wall time, the peak memory and the speed-up of the whole run, after checking that
# both runs wrote the same bytes. Not a test: CI does not run it.
#   bash bench/threads.sh [grid] [threads...]     (defaults 46x46x22, then 1 2)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
GRID="${1:-46x46x22}"
shift || true
COUNTS=("${@:-1 2}")
read -r -a COUNTS <<< "${COUNTS[*]}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target torva torva_make_study >/dev/null
WORK="${TORVA_BENCH_DIR:-/tmp/torva_bench_threads}"
mkdir -p "$WORK"

for dim in 1 2; do
  dir="$WORK/study_d$dim"
  rm -rf "$dir"
  read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed 2026 --grid "$GRID" \
                        --subjects 20 --images 3-5 --no-single-image --dimspd "$dim")
  echo "== DimSPD $dim, grid $GRID"
  base=""
  for t in "${COUNTS[@]}"; do
    out="$dir/out_t$t"
    mkdir -p "$out"
    args[10]="$out"
    /usr/bin/time -f "%e %M" -o "$dir/time_t$t.txt" "$BUILD/host/torva" --threads "$t" "${args[@]}" \
      </dev/null >"$dir/console_t$t.txt"
    read -r secs kib < "$dir/time_t$t.txt"
    [ -z "$base" ] && base=$secs
    same="same bytes"
    first="$dir/out_t${COUNTS[0]}"
    for f in "$first"/*.dat; do cmp -s "$f" "$out/$(basename "$f")" || same="DIFFERENT BYTES"; done
    printf '  %2d thread(s): %7.2f s  peak %6.1f MiB  speed-up %.2fx  (%s)\n' "$t" "$secs" \
      "$(echo "$kib / 1024" | bc -l)" "$(echo "$base / $secs" | bc -l)" "$same"
  done
done
