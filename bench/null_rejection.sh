#!/usr/bin/env bash
# Level and power of torva's tests with few subjects, with and without the small-sample
# corrections of the sandwich covariance. Not a test: CI does not run it.
#
# Level: studies with no effect anywhere (torva_make_study --null: voxel-wise subject effects,
# noise correlated over time, so every voxel's test is an independent draw under the null at
# scale 1) with 12, 20 and 40 subjects; for each sandwich form the share of analysed voxels
# with raw p below 5%, 1% and 0.1% at scales 1, 5 and 6. With about 48,000 voxels one rate
# at 5% has a standard error of about 0.1 percentage point at scale 1. Scales 5 and 6 pool
# each voxel with its neighbours, so their rates are means over strongly correlated voxels:
# unbiased, but with a larger (unknown) standard error.
# Power: one study of 20 subjects with a group effect in a blob (--noise ar --effect A); the
# voxels detected at scale 6 (raw p < 0.1%, Bonferroni p < 5%, FDR-adjusted p < 5%).
#
#   bash bench/null_rejection.sh        (about five minutes of CPU time on two cores)
# Environment: GRID (default 48x48x46), SUBJECTS ("12 20 40"), METHODS ("none kc md"),
# EFFECT (6), TORVA_BUILD_DIR (build), TORVA_BENCH_DIR (a fresh temporary directory).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
GRID="${GRID:-48x48x46}"
SUBJECTS="${SUBJECTS:-12 20 40}"
METHODS="${METHODS:-none kc md}"
EFFECT="${EFFECT:-6}"
. bench/lib.sh
bench_setup null torva torva_make_study torva_count_rejections
count="$BUILD/tools/torva_count_rejections"

# run DIR METHOD ARGS...: analyses the study into DIR/METHOD (torva options in EXTRA).
EXTRA=()
run() {
  local dir=$1 method=$2
  shift 2
  local a=("$@") opts=("${EXTRA[@]}")
  mkdir -p "$dir/$method"
  a[10]="$dir/$method"
  [ "$method" = none ] || opts+=(--sandwich "$method")
  "$BUILD/host/torva" "${opts[@]}" "${a[@]}" </dev/null >"$dir/$method/console.txt" 2>"$dir/$method/stderr.txt"
}

echo "Level: rejection rates (%) of the raw p-values under the null, grid $GRID"
echo
echo "| subjects | sandwich | scale | voxels | 5% | 1% | 0.1% |"
echo "|---|---|---|---|---|---|---|"
for n in $SUBJECTS; do
  dir="$WORK/null_$n"
  read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed "$((1000 + n))" --null --subjects "$n" \
                       --grid "$GRID" --images 2-5 --constant 0)
  for m in $METHODS; do
    run "$dir" "$m" "${args[@]}"
    for h in 1 5 6; do
      read -r _ vox _ _ _ r05 r01 r001 < <("$count" "$dir/mask.dat" "$dir/$m/BrawPMA_h$h.dat")
      echo "| $n | $m | $h | $vox | $r05 | $r01 | $r001 |"
    done
  done
  rm -rf "$dir"
done

echo
echo "Power: voxels detected at scale 6, 20 subjects, group effect $EFFECT in a blob (noise sd 4, subject sd 6)"
echo
echo "| sandwich | voxels | raw p < 0.1% | Bonferroni p < 5% | FDR p < 5% |"
echo "|---|---|---|---|---|"
EXTRA=(--fdr 0.05)
dir="$WORK/effect"
read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed 77 --noise ar --effect "$EFFECT" \
                     --subjects 20 --grid "$GRID" --images 2-5 --constant 0)
for m in $METHODS; do
  run "$dir" "$m" "${args[@]}"
  read -r _ vox _ _ raw001 _ _ _ < <("$count" "$dir/mask.dat" "$dir/$m/BrawPMA_h6.dat")
  read -r _ _ cor05 _ _ _ _ _ < <("$count" "$dir/mask.dat" "$dir/$m/BcorPMA_h6.dat")
  fdr05=$(sed -n 's/^torva: FDR: \([0-9]*\) voxels .* at scale 6$/\1/p' "$dir/$m/stderr.txt")
  echo "| $m | $vox | $raw001 | $cor05 | $fdr05 |"
done
rm -rf "$dir"
