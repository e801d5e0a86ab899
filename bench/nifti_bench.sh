#!/usr/bin/env bash
# Benchmark: the same larger study (about 20,000 mask voxels, 20 subjects with 3 to 5 images)
# as raw volumes and as NIfTI (.nii.gz), each analysed once; prints the wall time and the peak
# memory of both runs and checks that they give the same result bytes. The NIfTI run also
# writes the .nii.gz twins of its results. Not a test: CI does not run it.
#   bash bench/nifti_bench.sh [grid]      (grid default 46x46x22)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
GRID="${1:-46x46x22}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target torva torva_make_study >/dev/null
WORK="${TORVA_BENCH_DIR:-/tmp/torva_bench_nifti}"
mkdir -p "$WORK"

for format in raw nifti; do
  dir="$WORK/$format"
  rm -rf "$dir"
  extra=()
  [ "$format" = nifti ] && extra=(--nifti)
  args=$("$BUILD/tools/torva_make_study" --out "$dir" --seed 2026 --grid "$GRID" --subjects 20 \
         --images 3-5 --no-single-image "${extra[@]}")
  # shellcheck disable=SC2086
  /usr/bin/time -v -o "$dir/time.txt" "$BUILD/host/torva" --no-report $args </dev/null >/dev/null
  echo "== $format study, grid $GRID: $(du -sh --exclude=results "$dir" | cut -f1) of inputs"
  grep -E 'Elapsed \(wall clock\)|Maximum resident set size' "$dir/time.txt" | sed 's/^\s*/  /'
done
cmake -DA="$WORK/raw/results" -DB="$WORK/nifti/results" -P tests/driver/same_results.cmake
