#!/usr/bin/env bash
# A whole-brain-sized study: the 182 x 218 x 182 grid of a 1 mm template (NIfTI i = 182,
# j = 218, k = 182, so VolDim1 = 218, VolDim2 = 182, VolDim3 = 182), an ellipsoidal brain mask
# of about 1.9 million voxels (the generator's inscribed ellipsoid, semi-axes times 0.8), 50
# subjects with 4 images each, DimSPD 1, every volume NIfTI (.nii.gz). Prints the memory model's
# prediction (--dry-run) beside the measured peak resident size and the wall and CPU time of
# the run with 2 worker threads. Not a test: CI does not run it.
#
#   bash bench/whole_brain.sh        (about 6 GB of images in the bench folder; tens of minutes)
# Environment: GRID (218x182x182), SUBJECTS (50), SCALE (0.8), THREADS (2), STORAGE (auto),
# TORVA_BUILD_DIR (build), TORVA_BENCH_DIR (a fresh temporary directory, removed at the end;
# a folder given here keeps the study, and a later call analyses it again).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
GRID="${GRID:-218x182x182}"
SUBJECTS="${SUBJECTS:-50}"
SCALE="${SCALE:-0.8}"
THREADS="${THREADS:-2}"
STORAGE="${STORAGE:-auto}"
. bench/lib.sh
bench_setup whole_brain torva torva_make_study

# A study an earlier call left in TORVA_BENCH_DIR (its arguments in study/arguments.txt) is
# analysed again without writing it anew (writing it takes most of the bench's time).
if [ -f "$WORK/study/arguments.txt" ]; then
  read -r -a args < "$WORK/study/arguments.txt"
  echo "Study of an earlier call: $(du -sh "$WORK/study" | cut -f1)"
else
  start=$(date +%s)
  read -r -a args < <("$BUILD/tools/torva_make_study" --out "$WORK/study" --seed 2027 --grid "$GRID" \
                       --subjects "$SUBJECTS" --images 4-4 --no-single-image --mask-scale "$SCALE" \
                       --noise ar --nifti)
  echo "${args[*]}" > "$WORK/study/arguments.txt"
  echo "Study written in $(($(date +%s) - start)) s: grid $GRID, $SUBJECTS subjects x 4 images, $(du -sh "$WORK/study" | cut -f1)"
fi

opts=(--threads "$THREADS" --storage "$STORAGE" --quiet)
echo
echo "Memory model (--dry-run):"
"$BUILD/host/torva" "${opts[@]}" --dry-run "${args[@]}" | sed 's/^/  /'

echo
echo "Run with $THREADS worker threads:"
/usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" "$BUILD/host/torva" "${opts[@]}" "${args[@]}" \
  </dev/null >"$WORK/console.txt" 2>"$WORK/stderr.txt"
read -r wall user sys kib < "$WORK/time.txt"
sed 's/^/  /' "$WORK/stderr.txt"
grep -E 'pointINDX=' "$WORK/console.txt" | sed 's/^ */  /'
printf '  wall %.0f s, CPU %.0f s (user %.0f, system %.0f), peak resident %.0f MiB\n' "$wall" \
  "$(echo "$user + $sys" | bc -l)" "$user" "$sys" "$(echo "$kib / 1024" | bc -l)"
