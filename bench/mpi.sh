#!/usr/bin/env bash
# Ranks: runs torva-mpi on the DimSPD 2 bench study (46 x 46 x 22 grid, about 20,000 mask
# voxels, 20 subjects with 3 to 5 images) with 1, 2 and 4 ranks of one worker thread each (4 is
# oversubscribed on a 2-core machine) and prints the wall time of the job, the peak memory
# (RSS) of every rank and the per-rank peak the memory model predicted (the busiest rank's),
# after checking that the job wrote the bytes of one torva process.
# With FWE=B it measures instead the resampling stage of --fwe wild with B resamples on a
# DimSPD 1 study (24 x 24 x 12 grid, about 2,500 mask voxels, 20 subjects with 3 to 5 images)
# with 1 and 2 ranks of one worker thread each: the wall time from rank 0's "END OF STEP 3" to
# the end of the job (the ranks' resamples, the gatherings, the adjusted maps), the CPU time
# (user + system) of the stage on every rank (that of the run less that of the same run
# without --fwe) and the peak memory of every rank, after checking that the job wrote the
# bytes of one torva process (the maps and ResampleMaxima.txt). Run under `nice -n 10`.
# Not a test: CI does not run it.
#   bash bench/mpi.sh [grid] [ranks...]     (defaults 46x46x22, then 1 2 4)
#   FWE=19 bash bench/mpi.sh [grid] [ranks...]   (defaults 24x24x12, then 1 2)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
FWE="${FWE:-}"
if [ -n "$FWE" ]; then
  GRID="${1:-24x24x12}"
else
  GRID="${1:-46x46x22}"
fi
shift || true
if [ -n "$FWE" ]; then
  COUNTS=("${@:-1 2}")
else
  COUNTS=("${@:-1 2 4}")
fi
read -r -a COUNTS <<< "${COUNTS[*]}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target torva torva-mpi torva_make_study >/dev/null
WORK="${TORVA_BENCH_DIR:-/tmp/torva_bench_mpi}"
MPIRUN=(mpirun --oversubscribe)
[ "$(id -u)" -eq 0 ] && MPIRUN+=(--allow-run-as-root)
mkdir -p "$WORK"

# The resampling stage: seconds from rank 0's "END OF STEP 3" on standard output to the end.
# stage_run OUT PREFIX COMMAND...: runs the command, its standard output timed line by line,
# and prints the stage's seconds.
stage_run() {
  local out=$1 prefix=$2 step3="" line
  shift 2
  while IFS= read -r line; do
    case "$line" in *"END OF STEP 3"*) step3=$(date +%s.%N) ;; esac
  done < <(OMP_WAIT_POLICY=passive nice -n 10 "$@" </dev/null 2>"$prefix.err")
  wait $! 2>/dev/null || true
  echo "$(date +%s.%N) - ${step3:-0}" | bc -l
}
if [ -n "$FWE" ]; then
  dir="$WORK/study_fwe"
  rm -rf "$dir"
  read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed 2026 --grid "$GRID" \
                        --subjects 20 --images 3-5 --no-single-image)
  echo "== --fwe wild --resamples $FWE, DimSPD 1, grid $GRID, one worker thread per rank"
  ref="$dir/out_single"
  mkdir -p "$ref"
  args[10]="$ref"
  # CPU seconds (user + system) of a /usr/bin/time record.
  cpu_of() { local user sys kib; read -r user sys kib < "$1"; echo "$user + $sys" | bc -l; }
  plain="$dir/out_plain"
  mkdir -p "$plain"
  args[10]="$plain"
  stage_run "$plain" "$dir/plain" /usr/bin/time -f "%U %S %M" -o "$dir/time_plain.txt" \
    "$BUILD/host/torva" --threads 1 --no-report "${args[@]}" >/dev/null
  args[10]="$ref"
  secs=$(stage_run "$ref" "$dir/single" /usr/bin/time -f "%U %S %M" -o "$dir/time_single.txt" \
         "$BUILD/host/torva" --threads 1 --no-report --fwe wild --resamples "$FWE" "${args[@]}")
  read -r user sys kib < "$dir/time_single.txt"
  printf '  torva      : stage %7.2f s  stage CPU %7.2f s  peak %6.1f MiB\n' "$secs" \
    "$(echo "$(cpu_of "$dir/time_single.txt") - $(cpu_of "$dir/time_plain.txt")" | bc -l)" \
    "$(echo "$kib / 1024" | bc -l)"
  for k in "${COUNTS[@]}"; do
    out="$dir/out_k$k"
    rm -rf "$out" "$dir/rank_k$k" "$dir/plain_k$k"
    mkdir -p "$out" "$dir/rank_k$k" "$dir/plain_k$k"
    args[10]="$dir/plain_k$k"
    stage_run "$dir/plain_k$k" "$dir/plain_k$k" "${MPIRUN[@]}" -np "$k" sh -c \
      '/usr/bin/time -f "%U %S %M" -o "$0/rank_$OMPI_COMM_WORLD_RANK.txt" "$@"' "$dir/plain_k$k" \
      "$BUILD/mpi/torva-mpi" --threads 1 --no-report "${args[@]}" >/dev/null
    args[10]="$out"
    secs=$(stage_run "$out" "$dir/k$k" "${MPIRUN[@]}" -np "$k" sh -c \
           '/usr/bin/time -f "%U %S %M" -o "$0/rank_$OMPI_COMM_WORLD_RANK.txt" "$@"' "$dir/rank_k$k" \
           "$BUILD/mpi/torva-mpi" --threads 1 --no-report --fwe wild --resamples "$FWE" "${args[@]}")
    predicted=$(sed -n 's/.*predicted peak \([0-9]*\) MiB.*/\1/p' "$dir/k$k.err")
    same="same bytes"
    for f in "$ref"/*.dat "$ref/ResampleMaxima.txt"; do cmp -s "$f" "$out/$(basename "$f")" || same="DIFFERENT BYTES"; done
    cpus="" peaks=""
    for ((r = 0; r < k; ++r)); do
      read -r user sys kib < "$dir/rank_k$k/rank_$r.txt"
      cpus+=$(printf ' %.2f' "$(echo "$(cpu_of "$dir/rank_k$k/rank_$r.txt") - $(cpu_of "$dir/plain_k$k/rank_$r.txt")" | bc -l)")
      peaks+=$(printf ' %.1f' "$(echo "$kib / 1024" | bc -l)")
    done
    printf '  %2d rank(s): stage %7.2f s  stage CPU s per rank:%s  peak MiB per rank:%s  (predicted %s; %s)\n' \
      "$k" "$secs" "$cpus" "$peaks" "$predicted" "$same"
  done
  exit 0
fi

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
