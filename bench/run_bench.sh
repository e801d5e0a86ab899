#!/usr/bin/env bash
# Benchmark: generates two larger studies (about 20,000 mask voxels, 20 subjects with 3 to 5
# images; DimSPD 1 and DimSPD 2), runs torva on each and prints the wall time of each step and
# the peak memory of the run. Not a test: CI does not run it.
#   bash bench/run_bench.sh [grid]      (grid default 46x46x22)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
GRID="${1:-46x46x22}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target torva torva_make_study >/dev/null
WORK="${TORVA_BENCH_DIR:-/tmp/torva_bench}"
mkdir -p "$WORK"

for dim in 1 2; do
  dir="$WORK/study_d$dim"
  rm -rf "$dir"
  args=$("$BUILD/tools/torva_make_study" --out "$dir" --seed 2026 --grid "$GRID" --subjects 20 \
         --images 3-5 --no-single-image --dimspd "$dim")
  start=$(date +%s.%N)
  # Each console line is stamped with the seconds since the start; the banners close the steps.
  # shellcheck disable=SC2086
  /usr/bin/time -v -o "$dir/time.txt" "$BUILD/host/torva" $args </dev/null |
    while IFS= read -r line; do
      case "$line" in
        *"END OF STEP"*|*"END OF MEXFUNCTION"*) echo "$(date +%s.%N) $line" ;;
      esac
    done > "$dir/stamps.txt"
  echo "== DimSPD $dim, grid $GRID: $(grep -h 'NopointSurNew=' "$dir/results/TORVA_run_log.txt")"
  awk -v t0="$start" '{ printf "  %-62s %8.2f s (since start %8.2f s)\n", substr($0, index($0, " ") + 1), $1 - prev, $1 - t0; prev = $1 } NR == 1 { }' \
      prev="$start" "$dir/stamps.txt"
  grep -E 'Elapsed \(wall clock\)|Maximum resident set size' "$dir/time.txt" | sed 's/^\s*/  /'
done
