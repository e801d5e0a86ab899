#!/usr/bin/env bash
# Ranks: runs torva-mpi on the DimSPD 2 bench study (46 x 46 x 22 grid, about 20,000 mask
# voxels, 20 subjects with 3 to 5 images) with 1, 2 and 4 ranks of one worker thread each (4 is
# oversubscribed on a 2-core machine) and prints the wall time of the job, the peak memory
# (RSS) of every rank and the per-rank peak the memory model predicted (the busiest rank's),
# after checking that the job wrote the bytes of one torva process.
# Not a test: CI does not run it.
#   bash bench/mpi.sh [grid] [ranks...]     (defaults 46x46x22, then 1 2 4)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
GRID="${1:-46x46x22}"
shift || true
COUNTS=("${@:-1 2 4}")
read -r -a COUNTS <<< "${COUNTS[*]}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target torva torva-mpi torva_make_study >/dev/null
WORK="${TORVA_BENCH_DIR:-/tmp/torva_bench_mpi}"
MPIRUN=(mpirun --oversubscribe)
[ "$(id -u)" -eq 0 ] && MPIRUN+=(--allow-run-as-root)
mkdir -p "$WORK"
dir="$WORK/study_d2"
rm -rf "$dir"
read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed 2026 --grid "$GRID" \
                      --subjects 20 --images 3-5 --no-single-image --dimspd 2)
echo "== DimSPD 2, grid $GRID, one worker thread per rank"
ref="$dir/out_single"
mkdir -p "$ref"
args[10]="$ref"
/usr/bin/time -f "%e %M" -o "$dir/time_single.txt" "$BUILD/host/torva" --threads 1 "${args[@]}" </dev/null \
  >/dev/null 2>"$dir/err_single.txt"
read -r secs kib < "$dir/time_single.txt"
predicted=$(sed -n 's/.*predicted peak \([0-9]*\) MiB.*/\1/p' "$dir/err_single.txt")
printf '  torva      : %7.2f s  peak %6.1f MiB  (predicted %s MiB)\n' "$secs" "$(echo "$kib / 1024" | bc -l)" "$predicted"
for k in "${COUNTS[@]}"; do
  out="$dir/out_k$k"
  rm -rf "$out" "$dir/rank_k$k"
  mkdir -p "$out" "$dir/rank_k$k"
  args[10]="$out"
  start=$(date +%s.%N)
  OMP_WAIT_POLICY=passive "${MPIRUN[@]}" -np "$k" sh -c \
    '/usr/bin/time -f "%M" -o "$0/rank_$OMPI_COMM_WORLD_RANK.txt" "$@"' "$dir/rank_k$k" \
    "$BUILD/mpi/torva-mpi" --threads 1 "${args[@]}" </dev/null >/dev/null 2>"$dir/err_k$k.txt"
  predicted=$(sed -n 's/.*predicted peak \([0-9]*\) MiB.*/\1/p' "$dir/err_k$k.txt")
  secs=$(echo "$(date +%s.%N) - $start" | bc -l)
  same="same bytes"
  for f in "$ref"/*.dat; do cmp -s "$f" "$out/$(basename "$f")" || same="DIFFERENT BYTES"; done
  peaks=""
  for ((r = 0; r < k; ++r)); do
    peaks+=$(printf ' %.1f' "$(echo "$(cat "$dir/rank_k$k/rank_$r.txt") / 1024" | bc -l)")
  done
  printf '  %2d rank(s): %7.2f s  peak MiB per rank:%s  (predicted %s; %s)\n' "$k" "$secs" "$peaks" "$predicted" "$same"
done
